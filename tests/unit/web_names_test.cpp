// Names the web exchange gives what browsers send: file names every system can store, and visitors' names.
#include "core/models/Paths.h"
#include "core/web/WebShare.h"

#include <gtest/gtest.h>

using qn::WebShare;

TEST(WebNames, AnnouncedFileNamesBecomePortableSingleSegments) {
    const QString longStem = QString(300, QChar(u'报'));
    const std::vector<std::pair<QString, QString>> cases{
        {u"报告 2024.pdf"_qs, u"报告 2024.pdf"_qs},
        {u"../evil.txt"_qs, u"___evil.txt"_qs},
        {u"photo\u202Egpj.exe"_qs, u"photo_gpj.exe"_qs},
        {u"del\u007F\u0085x"_qs, u"del__x"_qs},
        {u"a/b\\c:d"_qs, u"a_b_c_d"_qs},
        {u"what?*<>|\".txt"_qs, u"what______.txt"_qs},
        {u"tab\there"_qs, u"tab_here"_qs},
        {u"name. . "_qs, u"name"_qs},
        {u".."_qs, u"未命名"_qs},
        {u".hidden"_qs, u"_hidden"_qs},
        {u""_qs, u"未命名"_qs},
        {u"CON"_qs, u"_CON"_qs},
        {u"lpt1.log"_qs, u"_lpt1.log"_qs},
        {u"console.log"_qs, u"console.log"_qs},
    };
    for (const auto &[given, expected] : cases) {
        EXPECT_EQ(WebShare::portableName(given), expected) << given.toStdString();
        EXPECT_NO_THROW(qn::safeRelative(WebShare::portableName(given))) << given.toStdString();
    }
    // Cut to 200 UTF-8 bytes, the extension kept, never inside a character.
    const QString cut = WebShare::portableName(longStem + u".jpeg"_qs);
    EXPECT_LE(cut.toUtf8().size(), 200);
    EXPECT_TRUE(cut.endsWith(u".jpeg"_qs));
    EXPECT_TRUE(cut.startsWith(u"报报"_qs));
    const QString emoji = WebShare::portableName(QString(150, QChar(u'a')) + QString::fromUtf8("😀😀😀😀😀😀😀😀😀😀😀😀😀😀😀"));
    EXPECT_LE(emoji.toUtf8().size(), 200);
    EXPECT_FALSE(emoji.back().isHighSurrogate());
}

TEST(WebNames, VisitorsAreNamedByBrowserAndSystem) {
    const std::vector<std::pair<const char *, const char *>> cases{
        {"Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0 Mobile "
         "Safari/537.36",
         "网页访客 · Chrome, Android"},
        {"Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) "
         "Version/17.0 Mobile/15E148 Safari/604.1",
         "网页访客 · Safari, iOS"},
        {"Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0 "
         "Safari/537.36 Edg/126.0",
         "网页访客 · Edge, Windows"},
        {"Mozilla/5.0 (Macintosh; Intel Mac OS X 14_5; rv:128.0) Gecko/20100101 Firefox/128.0",
         "网页访客 · Firefox, macOS"},
        {"curl/7.88.1", "网页访客 · 浏览器, 未知系统"},
    };
    for (const auto &[agent, name] : cases)
        EXPECT_EQ(WebShare::visitorName(QString::fromUtf8(agent)), QString::fromUtf8(name)) << agent;
}
