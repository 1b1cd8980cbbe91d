#include "host/docking/DockRegistry.h"

#include "DockPrinting.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>

using namespace qn::host;

namespace {

// A 1440 × 900 primary screen with a 40-point panel at the bottom; y grows upwards.
constexpr double kTop = 900;
const Rect kVisible{0, 40, 1440, 860};
constexpr double kNow = 1'800'000'000'000.5;

unsigned mode(const QString &path) {
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// A neighbour on the right edge; its free slot below is at (1414, 408), the one above at (1414, 552).
const Rect kRightPeer{1414, 480, 26, 64};

class DockRegistryTest : public ::testing::Test {
protected:
    QTemporaryDir home;
    QString folder = home.path() + QStringLiteral("/share/QuilSuite/dock-v1");
    DockRegistry registry{folder};

    // A fresh, visible, resting entry of another application with the given handle; `change` spoils it.
    void writePeer(const QString &name, const Rect &bounds, const Edge &edge,
                   const std::function<void(QJsonObject &)> &change = {}) {
        QJsonObject entry{{"version", 1},      {"id", "notes"},       {"session", "s"},
                          {"pid", 4242},       {"updatedAt", kNow},   {"visible", true},
                          {"dragging", false}, {"bounds", topRect(bounds, kTop)}};
        if (edge) entry.insert("edge", *edge);
        if (change) change(entry);
        writeFile(name, QJsonDocument(entry).toJson(QJsonDocument::Compact));
    }
    void writeFile(const QString &name, const QByteArray &bytes) {
        QDir().mkpath(folder);
        QFile file(folder + u'/' + name);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }
    // Our handle centred on (x, y).
    std::optional<DockTarget> targetFor(double x, double y, const Rect &size = {0, 0, 26, 64}) const {
        return registry.peerTarget({x - size.width / 2, y - size.height / 2, size.width, size.height}, kVisible,
                                   kTop, kNow);
    }
};

TEST(DockRegistryRects, ConvertToAndFromTheTopLeftForm) {
    // A handle at (100, 200) of 26 × 64 under a primary screen 1000 high is 736 from the top.
    const QJsonObject written = topRect({100, 200, 26, 64}, 1000);
    EXPECT_EQ(written, (QJsonObject{{"x", 100}, {"y", 736}, {"width", 26}, {"height", 64}}));
    EXPECT_EQ(nativeRect(written, 1000), (Rect{100, 200, 26, 64}));

    const struct {
        const char *json;
        bool valid;
    } cases[] = {
        {R"({"x":0,"y":0,"width":256,"height":256})", true},
        {R"({"x":0,"y":0,"width":257,"height":64})", false},
        {R"({"x":0,"y":0,"width":26,"height":0})", false},
        {R"({"x":0,"y":0,"width":-26,"height":64})", false},
        {R"({"y":0,"width":26,"height":64})", false},
        {R"({"x":"0","y":0,"width":26,"height":64})", false},
        {R"({"x":0,"y":0,"width":26,"height":1e999})", false},
    };
    for (const auto &c : cases) {
        const QJsonValue value = QJsonDocument::fromJson(c.json).object();
        EXPECT_EQ(nativeRect(value, 1000).has_value(), c.valid) << c.json;
    }
    EXPECT_FALSE(nativeRect(QJsonValue(3), 1000));
}

TEST_F(DockRegistryTest, WritesOurEntryIntoAnOwnerOnlyFolder) {
    DockEntry entry{.session = "abc", .pid = 77, .updatedAt = kNow, .visible = true, .dragging = false,
                    .edge = std::nullopt, .bounds = {100, 200, 26, 64}, .area = kVisible};
    registry.write(entry, 1000);

    // Every missing folder on the way is created owner-only.
    for (const QString &path : {folder, QFileInfo(folder).path(), home.path() + QStringLiteral("/share")})
        EXPECT_EQ(mode(path), 0700) << path.toStdString();

    QFile file(registry.ownPath());
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    EXPECT_FALSE(bytes.contains(' ') || bytes.contains('\n')) << "compact JSON";
    const QJsonObject written = QJsonDocument::fromJson(bytes).object();
    EXPECT_EQ(written.value("version"), 1);
    EXPECT_EQ(written.value("id"), "transfer");
    EXPECT_EQ(written.value("session"), "abc");
    EXPECT_EQ(written.value("pid"), 77);
    EXPECT_EQ(written.value("updatedAt"), kNow);
    EXPECT_EQ(written.value("visible"), true);
    EXPECT_EQ(written.value("dragging"), false);
    EXPECT_TRUE(written.value("edge").isNull());
    EXPECT_EQ(written.value("bounds"), (QJsonObject{{"x", 100}, {"y", 736}, {"width", 26}, {"height", 64}}));
    EXPECT_EQ(written.value("area"), topRect(kVisible, 1000));

    // Our own entry is never our neighbour, even when it sits right where a slot would be.
    entry.edge = side("right");
    entry.bounds = kRightPeer;
    registry.write(entry, kTop);
    EXPECT_FALSE(targetFor(1427, 440));

    registry.remove();
    EXPECT_FALSE(QFile::exists(registry.ownPath()));
    registry.remove(); // a missing file is fine
}

TEST_F(DockRegistryTest, OnlyTrustworthyEntriesCount) {
    EXPECT_FALSE(targetFor(1427, 440)) << "no folder";

    using Change = std::function<void(QJsonObject &)>;
    const auto set = [](const char *key, QJsonValue value) -> Change {
        return [=](QJsonObject &o) { o.insert(key, value); };
    };
    const struct {
        const char *what;
        Change change;
        bool counts;
    } cases[] = {
        {"fresh", {}, true},
        {"3499 ms old", set("updatedAt", kNow - 3499), true},
        {"3499 ms ahead", set("updatedAt", kNow + 3499), true},
        {"3500 ms old", set("updatedAt", kNow - 3500), false},
        {"3500 ms ahead", set("updatedAt", kNow + 3500), false},
        {"no time", [](QJsonObject &o) { o.remove("updatedAt"); }, false},
        {"dragging", set("dragging", true), false},
        {"hidden", set("visible", false), false},
        {"version 2", set("version", 2), false},
        {"width 257", set("bounds", topRect({1183, 480, 257, 64}, kTop)), false},
        {"height 0", set("bounds", QJsonObject{{"x", 1414}, {"y", 356}, {"width", 26}, {"height", 0}}), false},
        {"partly off the visible frame", set("bounds", topRect({1420, 480, 26, 64}, kTop)), false},
        {"edge middle", set("edge", "middle"), false},
    };
    for (const auto &c : cases) {
        writePeer("notes.json", kRightPeer, side("right"), c.change);
        const auto target = targetFor(1427, 432);
        EXPECT_EQ(target.has_value(), c.counts) << c.what;
        if (target) {
            EXPECT_EQ(target->bounds, (Rect{1414, 408, 26, 64})) << c.what;
            EXPECT_EQ(target->edge, side("right")) << c.what;
        }
    }

    // Files that are not entries.
    QFile::remove(folder + "/notes.json");
    writePeer("notes.txt", kRightPeer, side("right"));
    writeFile("broken.json", "{\"version\":1,");
    writeFile("list.json", "[1, 2]");
    // A valid entry padded past 4 KiB.
    QJsonObject padded{{"version", 1},     {"updatedAt", kNow},
                       {"visible", true},  {"edge", "right"},
                       {"bounds", topRect(kRightPeer, kTop)}, {"note", QString(4100, u'x')}};
    writeFile("big.json", QJsonDocument(padded).toJson(QJsonDocument::Compact));
    EXPECT_FALSE(targetFor(1427, 432));
}

TEST_F(DockRegistryTest, AFreeHandleOffersFourSlotsAndAnEdgeOneTwo) {
    // A free 52 × 52 handle centred on (700, 500), with no "edge" at all.
    writePeer("free.json", {674, 474, 52, 52}, std::nullopt);
    const Rect square{0, 0, 52, 52};
    const struct {
        double x, y;
        Rect slot;
    } places[] = {
        {700, 560, {674, 534, 52, 52}}, // above
        {700, 440, {674, 414, 52, 52}}, // below
        {640, 500, {614, 474, 52, 52}}, // left
        {760, 500, {734, 474, 52, 52}}, // right
    };
    for (const auto &s : places) {
        const auto target = targetFor(s.x, s.y, square);
        ASSERT_TRUE(target) << s.x << "," << s.y;
        EXPECT_EQ(target->bounds, s.slot);
        EXPECT_FALSE(target->edge);
    }

    // A slot counts up to 84 points from our handle's centre, not beyond.
    EXPECT_TRUE(targetFor(760 + 84, 500, square));
    EXPECT_FALSE(targetFor(760 + 84.1, 500, square));
    EXPECT_FALSE(targetFor(860, 500, square)) << "100 from the nearest slot";

    // Top and bottom handles stack sideways, left first.
    QFile::remove(folder + "/free.json");
    writePeer("bar.json", {600, 878, 80, 22}, side("top"));
    const auto left = targetFor(560, 889, {0, 0, 80, 22});
    ASSERT_TRUE(left);
    EXPECT_EQ(left->bounds, (Rect{512, 878, 80, 22}));
    EXPECT_EQ(left->edge, side("top"));
}

TEST_F(DockRegistryTest, StackedNeighboursOnlyOfferTheOuterSlots) {
    // Two handles on the right edge 8 apart: the slots between them overlap the other one.
    writePeer("upper.json", {1414, 500, 26, 64}, side("right"));
    writePeer("lower.json", {1414, 428, 26, 64}, side("right"));

    const auto above = targetFor(1427, 600);
    ASSERT_TRUE(above);
    EXPECT_EQ(above->bounds, (Rect{1414, 572, 26, 64}));
    const auto below = targetFor(1427, 390);
    ASSERT_TRUE(below);
    EXPECT_EQ(below->bounds, (Rect{1414, 356, 26, 64}));
    EXPECT_FALSE(targetFor(1427, 496)) << "between them";

    // Slots must lie inside the visible frame: none below a handle resting on the panel.
    QFile::remove(folder + "/upper.json");
    writePeer("lower.json", {1414, 40, 26, 64}, side("right"));
    const auto onlyAbove = targetFor(1427, 60);
    ASSERT_TRUE(onlyAbove);
    EXPECT_EQ(onlyAbove->bounds, (Rect{1414, 112, 26, 64}));
}

} // namespace
