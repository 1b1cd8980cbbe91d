/*
 * Drives the real main window inside the test process and finds its items by objectName. The
 * constructor redirects the environment to a temporary home, so it has to come before launch(),
 * which makes the window and runs the program's entry code on it. Input takes two routes: click,
 * type and replaceText send Qt events straight to a window, while the methods starting with x run
 * xdotool, so the input passes through the X server. Both end in settle(), which runs the event
 * loop so that the window can react before the test looks again.
 */
#include "UiDriver.h"

#include "TestSupport.h"
#include "embedder/AppEntry.h"

#include <QDir>
#include <QCursor>
#include <QGuiApplication>
#include <QProcess>
#include <QStandardPaths>
#include <QSettings>
#include <QTest>

#include <gtest/gtest.h>

namespace qn::test {

namespace {

// Walks the visual tree depth first, parents before children, and takes hidden items too; callers
// filter as they need.
void collect(QQuickItem *root, const QString &name, QList<QQuickItem *> &into) {
    if (!root) return;
    if (root->objectName() == name) into.push_back(root);
    for (QQuickItem *child : root->childItems()) collect(child, name, into);
}

// isVisible() already accounts for hidden ancestors, but opacity is the item's own. Position is
// not checked: an item scrolled out of its view still counts as shown, which reveal() relies on.
bool shown(const QQuickItem *item) {
    return item->isVisible() && item->opacity() > 0 && item->width() > 0 && item->height() > 0;
}

} // namespace

UiDriver::UiDriver() {
    const QString root = m_home.path();
    for (const char *folder : {"data", "config", "share", "cache", "Downloads", "Documents"})
        QDir().mkpath(root + u'/' + QLatin1String(folder));
    // These variables hold for the whole process and are not put back when the driver goes.
    qputenv("HOME", root.toUtf8());
    qputenv("XDG_CONFIG_HOME", (root + QStringLiteral("/config")).toUtf8());
    qputenv("XDG_DATA_HOME", (root + QStringLiteral("/share")).toUtf8());
    qputenv("XDG_CACHE_HOME", (root + QStringLiteral("/cache")).toUtf8());
    qputenv("XDG_DOWNLOAD_DIR", (root + QStringLiteral("/Downloads")).toUtf8());
    qputenv("XDG_DOCUMENTS_DIR", (root + QStringLiteral("/Documents")).toUtf8());
    qputenv("QUILLNEST_DATA_DIR", dataFolder().toUtf8());
    // The window under test pairs only with the devices a test gives it, never with an instance that happens to
    // run on this machine and announce itself.
    qputenv("QUILLNEST_NO_DISCOVERY", "1");
    // QSettings reads its folder once per process; point it at this home before the window makes one.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, root + QStringLiteral("/config"));
}

UiDriver::~UiDriver() {
    if (m_window) {
        m_window->hide();
        m_window.reset();
    }
    // Events still queued when the window went are handled here rather than in whatever runs next.
    settle(std::chrono::milliseconds(50));
}

void UiDriver::launch(bool accepted) {
    m_window = std::make_unique<host::MainWindow>(&m_delegate);
    m_window->awake();
    // The decision is made before the entry code starts, so the answer is already there when it
    // runs.
    m_delegate.launchGate().decide(accepted);
    quillnest_main(m_window->uiHost());
}

QQuickItem *UiDriver::reveal(const QString &viewName, const QString &name) {
    QQuickItem *view = item(viewName);
    for (int i = 0; i < 30 && view; ++i) {
        // Looked up again in each round, because a view may destroy and recreate its items while
        // it scrolls.
        QQuickItem *target = item(name);
        if (!target) break;
        const QRectF inView = target->mapRectToItem(view, QRectF(0, 0, target->width(), target->height()));
        // The whole height must fit. In a view 400 high, a target from 450 to 490 turns the wheel
        // down and one from -30 to 10 turns it up; a target taller than the view never passes.
        if (inView.top() >= 0 && inView.bottom() <= view->height()) return target;
        xwheel(view, /*up=*/inView.top() < 0);
    }
    ADD_FAILURE() << "never came into view: " << name.toStdString();
    return nullptr;
}

QQuickItem *UiDriver::item(const QString &name) const {
    for (QQuickItem *candidate : items(name))
        if (shown(candidate)) return candidate;
    return nullptr;
}

QList<QQuickItem *> UiDriver::items(const QString &name) const {
    QList<QQuickItem *> found;
    if (m_window) collect(m_window->contentItem(), name, found);
    return found;
}

// For a Qt Quick Controls popup, "opened" turns true only after the enter transition and "visible"
// stays true until the exit transition ends. While either runs, opened() and closed() are both
// false, and so they are when the popup is not found.
bool UiDriver::opened(const char *popup) const {
    const QObject *found = object(QString::fromLatin1(popup));
    return found && found->property("opened").toBool();
}

bool UiDriver::closed(const char *popup) const {
    const QObject *found = object(QString::fromLatin1(popup));
    return found && !found->property("visible").toBool();
}

QObject *UiDriver::object(const QString &name) const {
    if (!m_window) return nullptr;
    QList<QQuickItem *> all;
    std::function<void(QQuickItem *)> walk = [&](QQuickItem *item) {
        all.push_back(item);
        for (QQuickItem *child : item->childItems()) walk(child);
    };
    walk(m_window->contentItem());
    for (QQuickItem *item : all) {
        if (item->objectName() == name) return item;
        // Popups are QObjects but not items, so childItems() never lists them; they are found
        // among the QObject descendants of the items.
        if (QObject *child = item->findChild<QObject *>(name)) return child;
    }
    return nullptr;
}

QQuickItem *UiDriver::waitFor(const QString &name, std::chrono::milliseconds limit) {
    QQuickItem *found = nullptr;
    waitUntil([&] { return (found = item(name)) != nullptr; }, limit);
    // The failure does not end the test: the caller gets null and has to cope with it.
    EXPECT_NE(found, nullptr) << "no visible item named " << name.toStdString();
    return found;
}

void UiDriver::click(QQuickItem *item, Qt::MouseButton button) {
    // ASSERT only leaves this method; the test itself goes on after the recorded failure.
    ASSERT_NE(item, nullptr);
    const QPoint centre = item->mapToScene(QPointF(item->width() / 2, item->height() / 2)).toPoint();
    // Sent to the item's own window, so items of windows other than the main one can be clicked
    // too.
    QTest::mouseClick(item->window(), button, Qt::NoModifier, centre);
    settle(std::chrono::milliseconds(50));
}

namespace {

void xdotool(const QStringList &arguments) {
    QProcess process;
    process.start(QStringLiteral("xdotool"), arguments);
    // This wait does not run the event loop, so the window handles the input only when the caller
    // settles afterwards.
    ASSERT_TRUE(process.waitForFinished(10000)) << arguments.join(u' ').toStdString();
    ASSERT_EQ(process.exitCode(), 0) << process.readAllStandardError().toStdString();
}

} // namespace

bool UiDriver::hasXInput() { return !QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty(); }

void UiDriver::xclick(QQuickItem *item) {
    ASSERT_NE(item, nullptr);
    // Screen coordinates, unlike in click(): the X server delivers the press to whatever lies on
    // top at that point.
    const QPoint centre = item->mapToGlobal(QPointF(item->width() / 2, item->height() / 2)).toPoint();
    // "mousemove --sync" waits for the pointer to move, so it never returns when the pointer is there already.
    if (QCursor::pos() == centre)
        xdotool({QStringLiteral("click"), QStringLiteral("1")});
    else
        xdotool({QStringLiteral("mousemove"), QStringLiteral("--sync"), QString::number(centre.x()),
                 QString::number(centre.y()), QStringLiteral("click"), QStringLiteral("1")});
    settle(std::chrono::milliseconds(150));
}

void UiDriver::xwheel(QQuickItem *over, bool up, int clicks) {
    ASSERT_NE(over, nullptr);
    const QPoint centre = over->mapToGlobal(QPointF(over->width() / 2, over->height() / 2)).toPoint();
    // The pointer comes in first and rests a moment, as a hand's would before turning the wheel.
    if (QCursor::pos() != centre) {
        xdotool({QStringLiteral("mousemove"), QStringLiteral("--sync"), QString::number(centre.x()),
                 QString::number(centre.y())});
        settle(std::chrono::milliseconds(100));
    }
    QStringList arguments;
    // X11 reports wheel steps as presses of button 4 (up) and button 5 (down).
    arguments << QStringLiteral("click") << QStringLiteral("--repeat") << QString::number(clicks)
              << QStringLiteral("--delay") << QStringLiteral("40") << (up ? QStringLiteral("4") : QStringLiteral("5"));
    xdotool(arguments);
    settle(std::chrono::milliseconds(300));
}

void UiDriver::xkeys(const QString &keys) {
    // Keys are separated by single spaces and pressed in turn: "ctrl+a Delete" is a chord, then
    // one key.
    xdotool(QStringList{QStringLiteral("key"), QStringLiteral("--delay"), QStringLiteral("30")} + keys.split(u' '));
    settle(std::chrono::milliseconds(150));
}

void UiDriver::xdrag(QPoint from, QPoint to) {
    const auto at = [](QPoint p) { return QStringList{QStringLiteral("mousemove"), QStringLiteral("--sync"),
                                                      QString::number(p.x()), QString::number(p.y())}; };
    if (QCursor::pos() != from) xdotool(at(from));
    xdotool({QStringLiteral("mousedown"), QStringLiteral("1")});
    settle(std::chrono::milliseconds(50));
    for (int step = 1; step <= 8; ++step) {
        // Eight even steps, so the window sees a movement and not one jump. From (0,0) to (80,40)
        // the first stop is (10,5) and the eighth is exactly the target.
        const QPoint p = from + (to - from) * step / 8;
        // In a short drag, neighbouring steps can round to the same point, where "mousemove
        // --sync" would never return.
        if (p != QCursor::pos()) xdotool(at(p));
        settle(std::chrono::milliseconds(30));
    }
    xdotool({QStringLiteral("mouseup"), QStringLiteral("1")});
    settle(std::chrono::milliseconds(200));
}

// A size below the window's minimum ends at that minimum: asking for 300x200 with a minimum of
// 400x300 waits for 400x300.
void UiDriver::xresize(QSize size) {
    xdotool({QStringLiteral("windowsize"), QString::number(m_window->winId()), QString::number(size.width()),
             QString::number(size.height())});
    // Until the window has its new size (or its limits stopped it), and its items have moved with it.
    waitUntil([&] { return m_window->size() == size.expandedTo(m_window->minimumSize()); }, std::chrono::seconds(5));
    settle(std::chrono::milliseconds(300));
}

void UiDriver::xtype(const QString &text) {
    // The "--" ends the options, so text that begins with a dash is typed and not parsed.
    xdotool({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("20"), QStringLiteral("--"), text});
    settle(std::chrono::milliseconds(150));
}

void UiDriver::type(const QString &text) {
    for (const QChar c : text) {
        // Qt's key codes for ASCII letters and digits equal the upper-case character, so 'a'
        // becomes Qt::Key_A. Other characters have no key code here and arrive as text only, so
        // handlers that look at the key will not see them.
        const Qt::Key key =
            c.isLetterOrNumber() && c.unicode() < 128 ? Qt::Key(c.toUpper().unicode()) : Qt::Key_unknown;
        QTest::sendKeyEvent(QTest::Click, m_window.get(), key, QString(c), Qt::NoModifier);
    }
    settle(std::chrono::milliseconds(50));
}

void UiDriver::replaceText(QQuickItem *field, const QString &text) {
    click(field);
    // Select all, then Backspace, empties the field that the click focused; an empty text
    // therefore just clears it.
    QTest::sendKeyEvent(QTest::Click, m_window.get(), Qt::Key_A, QStringLiteral("a"), Qt::ControlModifier);
    QTest::sendKeyEvent(QTest::Click, m_window.get(), Qt::Key_Backspace, QString(), Qt::NoModifier);
    type(text);
}

void UiDriver::settle(std::chrono::milliseconds time) {
    // The condition never holds, so waitUntil processes events for the full time.
    waitUntil([] { return false; }, time);
}

QImage UiDriver::screenshot(const QString &name, std::chrono::milliseconds settleFirst) {
    settle(settleFirst); // let animations and the last frame finish
    return screenshot(m_window.get(), name);
}

// Grabs at once, without settling. A picture of the same name is overwritten, and the image is
// returned even when saving fails.
QImage UiDriver::screenshot(QQuickWindow *window, const QString &name) {
    QImage image = window->grabWindow();
    const QString folder =
        qEnvironmentVariable("QUILLNEST_SCREENSHOTS", QDir::tempPath() + QStringLiteral("/ui-screenshots"));
    QDir().mkpath(folder);
    EXPECT_TRUE(image.save(folder + u'/' + name + QStringLiteral(".png"))) << name.toStdString();
    return image;
}

QQuickItem *childNamed(QQuickItem *root, const QString &name) {
    if (!root) return nullptr;
    for (QQuickItem *child : root->childItems()) {
        // The root itself is never matched. Size and opacity do not matter here, unlike in
        // UiDriver::item().
        if (child->objectName() == name && child->isVisible()) return child;
        if (QQuickItem *found = childNamed(child, name)) return found;
    }
    return nullptr;
}

// Returns the first match in tree order even if it is hidden, so callers check visibility
// themselves.
QQuickItem *itemIn(QQuickWindow *window, const QString &name) {
    QList<QQuickItem *> found;
    if (window) collect(window->contentItem(), name, found);
    return found.isEmpty() ? nullptr : found.front();
}

QRect frameOf(const QWindow &window) { return window.frameGeometry(); }

// A null item and an item without a "text" property both give an empty string.
QString textOf(const QObject *item) { return item ? item->property("text").toString() : QString(); }

// Rows share one objectName and are told apart by their peerId property.
QQuickItem *rowOfPeer(const UiDriver &ui, const QString &peerId) {
    for (QQuickItem *row : ui.items(QStringLiteral("friendRow")))
        if (row->isVisible() && row->property("peerId").toString() == peerId) return row;
    return nullptr;
}

// Works like rowOfPeer(), by messageId. The row may lie outside the visible part of its view.
QQuickItem *messageRow(const UiDriver &ui, const QString &messageId) {
    for (QQuickItem *row : ui.items(QStringLiteral("messageRow")))
        if (row->isVisible() && row->property("messageId").toString() == messageId) return row;
    return nullptr;
}

} // namespace qn::test
