// Power cuts under a device at work: quillnest-cli "A" keeps its home (state, outbox, save folder) on the power-cut
// file system; its friend "B" runs on the normal disk. In each run A is at work — saving under a stream of texts,
// receiving a file, receiving a folder, or staging and offering one — when the power goes at a random moment. A then
// starts again on what the disk kept, and what B was told must hold:
// - A's state file loads (the backup restored when the main file is missing);
// - every text B was told A has, and every text of A's that B holds, is in A's records;
// - a download A recorded as completed, or reported completed to B, is whole under its saved path, and no file or
//   folder sits under a final name in the save folder unless it is whole;
// - an offer B holds is still A's, and B downloads it whole after A's restart.
//
// POWERCUT_CUTS (default 50) runs that many cuts spread over the situations (POWERCUT_ONLY=k: only the k-th, from
// 0); POWERCUT_SEED repeats a run. It
// prints a table of what was checked and ends with "cuts: N, losses: L".

#include "CliLines.h"
#include "TestSupport.h"
#include "../powercut/CutFs.h"
#include "core/Json.h"
#include "core/UserError.h"
#include "core/store/LocalStore.h"

#include <QDirIterator>
#include <QElapsedTimer>
#include <QProcess>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <random>
#include <set>

#include <sys/stat.h>

using namespace std::chrono_literals;

#ifndef QN_INSTALL_STEP
#define QN_INSTALL_STEP ""
#define QN_HOST_BINARY ""
#endif

namespace qn::test {
namespace {

// One quillnest-cli run with its whole home in one folder.
class Device {
public:
    ~Device() { kill(); }

    bool start(const QString &home, bool onCutFs) {
        m_lines.clear();
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(u"HOME"_qs, home);
        environment.insert(u"QUILLNEST_DATA_DIR"_qs, home + u"/data"_qs);
        environment.insert(u"XDG_CONFIG_HOME"_qs, home + u"/config"_qs);
        environment.insert(u"XDG_DATA_HOME"_qs, home + u"/share"_qs);
        environment.insert(u"XDG_CACHE_HOME"_qs, home + u"/cache"_qs);
        environment.insert(u"XDG_DOWNLOAD_DIR"_qs, home + u"/Downloads"_qs);
        if (onCutFs) environment.insert(u"LD_PRELOAD"_qs, CutFs::syncLibrary());
        m_process.setProcessEnvironment(environment);
        m_process.setProcessChannelMode(QProcess::SeparateChannels);
        m_process.setStandardErrorFile(QProcess::nullDevice());
        m_process.setWorkingDirectory(home);
        m_process.start(qEnvironmentVariable("QUILLNEST_CLI", QStringLiteral(QN_CLI)), {u"--no-discovery"_qs});
        if (!m_process.waitForStarted(10000)) return false;
        const auto ready = m_lines.ready(20s, 50);
        if (!ready) return false;
        id = ready->first;
        port = ready->second;
        return true;
    }

    void send(Json command) { m_lines.send(std::move(command)); }

    // The reply, or an empty object after `limit`.
    Json ask(Json command, std::chrono::milliseconds limit = 20s) {
        return m_lines.ask(std::move(command), limit).value_or(Json::object());
    }

    Json messagesWith(const QString &peer) {
        const Json reply = ask(Json{{"cmd", "peers"}});
        for (const Json &p : reply.value("peers", Json::array()))
            if (p.value("id", "") == peer.toStdString()) return p.value("messages", Json::array());
        return Json::array();
    }

    bool online(const QString &peer) {
        const Json reply = ask(Json{{"cmd", "peers"}});
        for (const Json &p : reply.value("peers", Json::array()))
            if (p.value("id", "") == peer.toStdString()) return p.value("online", false);
        return false;
    }

    void quit() {
        if (m_process.state() == QProcess::NotRunning) return;
        send(Json{{"cmd", "quit"}});
        m_process.closeWriteChannel();
        if (!m_process.waitForFinished(10000)) kill();
    }

    void kill() {
        if (m_process.state() == QProcess::NotRunning) return;
        m_process.kill();
        m_process.waitForFinished(5000);
    }

    // Reads what it wrote, so its pipe never fills while the test waits.
    void drain() { m_lines.drain(); }

    QString id;
    int port = 0;

private:
    QProcess m_process;
    CliLines m_lines{m_process};
};

QByteArray randomBytes(std::mt19937_64 &random, qsizetype size) {
    QByteArray bytes(size, Qt::Uninitialized);
    for (qsizetype i = 0; i < size; i += 8) {
        const uint64_t word = random();
        std::memcpy(bytes.data() + i, &word, size_t(std::min<qsizetype>(8, size - i)));
    }
    return bytes;
}

// Relative path → bytes of every file under a folder.
std::map<QString, QByteArray> treeOf(const QString &folder) {
    std::map<QString, QByteArray> files;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        files[QDir(folder).relativeFilePath(path)] = readFile(path);
    }
    return files;
}

// Relative path → permissions and bytes of every file and link under a bundle.
std::map<QString, QByteArray> bundleOf(const QString &folder) {
    std::map<QString, QByteArray> files;
    QDirIterator it(folder, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        struct stat info {};
        ::lstat(QFile::encodeName(path).constData(), &info);
        QByteArray item = QByteArray::number(info.st_mode, 8) + ' ';
        if (S_ISREG(info.st_mode)) item += readFile(path);
        if (S_ISLNK(info.st_mode)) item += QFile::encodeName(QFileInfo(path).symLinkTarget());
        files[QDir(folder).relativeFilePath(path)] = item;
    }
    return files;
}

enum Situation { Texts, FileDownload, FolderDownload, Offering, Installing, SituationCount };
const char *const kSituationNames[] = {"state saves under a stream of texts", "a file download",
                                       "a folder download", "the sender's staging and offer",
                                       "a self-installation or update swap"};
const char *const kChecks[] = {
    "state loads; every text B holds as delivered to A, and each of A's texts B has, is in A's records",
    "state loads; completed (on A or as told to B) = whole with its digest; nothing partial under a final name",
    "state loads; completed = every file whole; no partial folder under a final name",
    "state loads; an offer B holds (half the time B was downloading it) is still A's, and B gets it whole after A's restart",
    "the installed bundle is the old one (none before a first installation) or the new one, whole; installing again ends with the new one",
};

class PowerCut : public ::testing::Test {
protected:
    QTemporaryDir temp;
    std::unique_ptr<CutFs> fs;
    QString aHome, bHome, templateA, templateB, sources;
    QString aId, bId;
    std::mt19937_64 random;
    std::vector<QString> losses;
    QByteArray fileBytes;                     // what B offers as a file
    std::map<QString, QByteArray> folderTree; // and as a folder ("box")
    QByteArray offerBytes;                    // what A offers
    std::map<QString, QByteArray> oldBundle, newBundle; // the installed bundle before and after
    QString apps;                             // the home the installations go into, on the mount

    void SetUp() override {
        if (const QString why = CutFs::unavailable(); !why.isEmpty()) GTEST_SKIP() << why.toStdString();
        const uint64_t seed = qEnvironmentVariableIsSet("POWERCUT_SEED")
                                  ? qEnvironmentVariable("POWERCUT_SEED").toULongLong()
                                  : uint64_t(std::random_device{}());
        std::printf("seed: %llu\n", (unsigned long long)seed);
        random.seed(seed);
        const QString root = temp.path();
        fs = std::make_unique<CutFs>(root + u"/disk"_qs, root + u"/mnt"_qs);
        aHome = root + u"/mnt/home"_qs;
        bHome = root + u"/b"_qs;
        templateA = root + u"/template-a"_qs;
        templateB = root + u"/template-b"_qs;
        sources = root + u"/sources"_qs;

        fileBytes = randomBytes(random, 24 << 20);
        writeFile(sources + u"/b/报告.bin"_qs, fileBytes);
        for (int i = 0; i < 40; ++i)
            folderTree[u"box/part %1/%2.dat"_qs.arg(i % 4).arg(i)] =
                randomBytes(random, i < 2 ? (6 << 20) : qsizetype(1 + random() % 65536));
        for (const auto &[path, bytes] : folderTree) writeFile(sources + u"/b/"_qs + path, bytes);
        offerBytes = randomBytes(random, 16 << 20);
        writeFile(sources + u"/a/offer.bin"_qs, offerBytes);
        for (const QString &version : {u"1.0"_qs, u"2.0"_qs}) {
            const QString bundle = sources + u"/"_qs + version + u"/栗舟.app"_qs;
            writeFile(bundle + u"/bundle.json"_qs,
                      R"({"identifier": "com.mossgrid.quillnest", "version": ")" + version.toUtf8() + R"("})");
            // Started, it ends at once; the swap's one-step exchange is the real program's.
            writeFile(bundle + u"/bin/quillnest"_qs,
                      "#!/bin/sh\nif [ \"$1\" = --quil-exchange ]; then exec \"$QN_EXCHANGE\" \"$@\"; fi\nexit 0\n");
            QFile::setPermissions(bundle + u"/bin/quillnest"_qs, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
            writeFile(bundle + u"/lib/libquillnest.so.1"_qs, randomBytes(random, 4 << 20));
            for (int i = 0; i < 30; ++i)
                writeFile(bundle + u"/share/qml/%1.qml"_qs.arg(i), randomBytes(random, qsizetype(1 + random() % 100000)));
            (version == u"1.0"_qs ? oldBundle : newBundle) = bundleOf(bundle);
        }
        apps = aHome.section(u'/', 0, -2) + u"/apps"_qs;

        // A pair made once, on the power-cut file system (A) and beside it (B); every cut starts from it.
        if (!fs->mount()) {
            if (fs->refusedBySystem()) GTEST_SKIP() << "FUSE cannot mount here: " << fs->log().toStdString();
            FAIL() << fs->log().toStdString();
        }
        QDir().mkpath(aHome);
        QDir().mkpath(bHome);
        Device a, b;
        ASSERT_TRUE(b.start(bHome, false));
        ASSERT_TRUE(a.start(aHome, true));
        const Json added = a.ask(Json{{"cmd", "add"}, {"host", "127.0.0.1:" + std::to_string(b.port)}});
        ASSERT_TRUE(added.value("ok", false)) << added.dump();
        aId = a.id;
        bId = b.id;
        ASSERT_TRUE(waitUntil([&] { return b.online(aId); }, 10s));
        a.quit();
        b.quit();
        fs->unmount();
        // Version 1.0 installed, in a home of its own on the same disk.
        QDir().mkpath(fs->backing() + u"/apps/Applications"_qs);
        ASSERT_EQ(runProgram(u"cp"_qs, {u"-a"_qs, sources + u"/1.0/栗舟.app"_qs, fs->backing() + u"/apps/Applications/"_qs}), 0);
        ASSERT_EQ(runProgram(u"cp"_qs, {u"-a"_qs, fs->backing(), templateA}), 0);
        ASSERT_EQ(runProgram(u"cp"_qs, {u"-a"_qs, bHome, templateB}), 0);
    }

    bool journalCut = false; // this cut came just after a journal commit

    void loss(Situation situation, int cut, const QString &what) {
        if (qEnvironmentVariableIsSet("POWERCUT_TRACE")) std::printf("  loss: %s\n", qPrintable(what));
        losses.push_back(u"cut %1 (%2%3): %4"_qs.arg(cut).arg(QLatin1String(kSituationNames[situation]),
                                                        journalCut ? u", after a journal commit"_qs : QString(), what));
    }

    // Both homes as the pair left them, A's on a fresh mount.
    bool reset() {
        fs->unmount();
        if (!QDir(fs->backing()).removeRecursively() || !QDir(bHome).removeRecursively()) return false;
        if (runProgram(u"cp"_qs, {u"-a"_qs, templateA, fs->backing()}) != 0) return false;
        if (runProgram(u"cp"_qs, {u"-a"_qs, templateB, bHome}) != 0) return false;
        return fs->mount();
    }

    void pause(std::chrono::milliseconds time, Device &a, Device &b) {
        waitUntil([&] { a.drain(); b.drain(); return false; }, time);
    }
    void pause(std::chrono::milliseconds time) { waitUntil([] { return false; }, time); }

    QElapsedTimer clock;
    void trace(const char *what) {
        if (qEnvironmentVariableIsSet("POWERCUT_TRACE")) std::printf("  %6lld ms %s\n", clock.elapsed(), what);
    }

    // Runs one cut; returns false when the run could not be set up (not a loss: the harness failed).
    // Changes a whole download or offer makes on A's disk (counted in a run without a cut); 0: not counted.
    qint64 workChanges[SituationCount] = {};

    // Runs one cut; with `dryRun` the work runs to its end instead and its changes are counted.
    bool runCut(Situation situation, int cut, bool dryRun = false) {
        clock.start();
        if (!reset()) return false;
        if (situation == Installing) return std::strlen(QN_INSTALL_STEP) == 0 || runInstallCut(cut);
        trace("reset");
        Device a, b;
        if (!b.start(bHome, false) || !a.start(aHome, true)) return false;
        trace("started");
        if (!waitUntil([&] { return a.online(bId) && b.online(aId); }, 10s)) return false;
        trace("online");

        QString message; // the file message of this run
        journalCut = random() % 2;
        // Half the downloads and offers are cut right after a random one of the changes the work makes from here, so
        // that every step of it is hit; the others at a random moment.
        qint64 armedAt = 0, startChanges = 0;
        const auto armHere = [&] {
            startChanges = fs->changes();
            if (!dryRun && workChanges[situation] > 0 && random() % 2) {
                armedAt = qint64(1 + random() % quint64(workChanges[situation]));
                fs->arm(quint64(armedAt), journalCut);
            }
        };
        QTimer stream;
        int sentByB = 0, sentByA = 0;
        std::uniform_int_distribution<int> delay(0, situation == Texts ? 1500 : 700);
        switch (situation) {
        case Texts:
            QObject::connect(&stream, &QTimer::timeout, [&] {
                b.send(Json{{"cmd", "sendText"}, {"peer", aId.toStdString()}, {"text", "B " + std::to_string(++sentByB)}});
                if (sentByB % 3 == 0)
                    a.send(Json{{"cmd", "sendText"}, {"peer", bId.toStdString()}, {"text", "A " + std::to_string(++sentByA)}});
            });
            stream.start(10);
            break;
        case FileDownload:
        case FolderDownload: {
            const bool folder = situation == FolderDownload;
            const QString path = sources + (folder ? u"/b/box"_qs : u"/b/报告.bin"_qs);
            const Json sent = b.ask(Json{{"cmd", "sendPaths"}, {"peer", aId.toStdString()},
                                         {"paths", Json::array({path.toStdString()})}, {"folder", folder}});
            if (!sent.value("ok", false)) return false;
            message = QString::fromStdString(sent["messages"][0].get<std::string>());
            if (!waitUntil([&] { return !a.messagesWith(bId).empty(); }, 10s)) return false;
            armHere();
            a.send(Json{{"cmd", "receive"}, {"peer", bId.toStdString()}, {"message", message.toStdString()}});
            break;
        }
        case Offering:
            armHere();
            a.send(Json{{"cmd", "sendPaths"}, {"peer", bId.toStdString()},
                        {"paths", Json::array({(sources + u"/a/offer.bin"_qs).toStdString()})}});
            // Half the time the cut comes while B is downloading it: A's delivery.
            if (random() % 2) {
                Json offer;
                waitUntil([&] {
                    for (const Json &m : b.messagesWith(aId))
                        if (!m.value("mine", true) && !m.value("name", "").empty()) offer = m;
                    return !offer.is_null();
                }, 5s);
                if (!offer.is_null())
                    b.send(Json{{"cmd", "receive"}, {"peer", aId.toStdString()}, {"message", offer.value("id", "")}});
            }
            break;
        default:
            break;
        }
        trace("at work");
        if (dryRun) {
            const auto completed = [&](Device &d, const QString &peer) {
                for (const Json &m : d.messagesWith(peer))
                    if (!m.value("name", "").empty() && m.value("state", "") == "completed") return true;
                return false;
            };
            const auto offered = [&] {
                for (const Json &m : b.messagesWith(aId))
                    if (!m.value("name", "").empty() && !m.value("mine", true)) return true;
                return false;
            };
            const bool done = situation == Offering ? waitUntil(offered, 60s) : waitUntil([&] { return completed(a, bId); }, 60s);
            pause(300ms, a, b);
            workChanges[situation] = std::max<qint64>(1, fs->changes() - startChanges);
            a.quit();
            b.quit();
            return done;
        }
        bool cutDone = true;
        if (armedAt) {
            waitUntil([&] { a.drain(); b.drain(); return fs->isCut(); }, 30s);
            if (!fs->isCut()) cutDone = fs->cut(journalCut);
        } else {
            pause(std::chrono::milliseconds(delay(random)), a, b);
            cutDone = fs->cut(journalCut);
        }
        trace("cut");
        stream.stop();
        a.kill();
        if (!cutDone) {
            loss(situation, cut, u"the cut itself failed: "_qs + fs->log());
            return true;
        }
        // What B was told, after a moment for answers already on their way.
        pause(200ms, a, b);
        const Json told = b.messagesWith(aId);
        fs->unmount();
        if (!fs->mount()) return false;

        trace("remounted");
        const QString data = aHome + u"/data"_qs;
        LocalStore store(data);
        try {
            store.recover();
        } catch (const UserError &error) {
            loss(situation, cut, u"the state file does not load: "_qs + error.text());
            return true;
        }
        Peer *friendB = nullptr;
        for (auto &peer : store.peers)
            if (peer->id == bId) friendB = peer.get();
        if (!friendB) {
            loss(situation, cut, u"B is no longer a friend"_qs);
            return true;
        }
        std::map<QString, const ChatMessage *> kept;
        for (const auto &m : friendB->messages) kept[m->id] = m.get();

        // Texts: B's delivered ones and A's own that B has.
        for (const Json &m : told) {
            const QString id = QString::fromStdString(m.value("id", ""));
            const bool fromB = m.value("mine", false);
            const std::string state = m.value("state", "");
            if (!m.value("text", "").empty() && ((fromB && state == "delivered") || !fromB) && !kept.count(id))
                loss(situation, cut, u"text %1 (%2, %3) is gone"_qs.arg(id, fromB ? u"B's"_qs : u"A's"_qs,
                                                                      QString::fromStdString(state)));
        }
        if (situation == FileDownload || situation == FolderDownload) checkDownload(situation, cut, told, kept, message);
        bool restarted = false;
        if (situation == Offering) {
            for (const Json &m : told) {
                if (m.value("mine", true) || m.value("name", "").empty()) continue;
                const QString id = QString::fromStdString(m.value("id", ""));
                if (!kept.count(id)) {
                    loss(situation, cut, u"the offer %1 B holds is gone from A"_qs.arg(id));
                    continue;
                }
                // A again, on what survived: B takes the offer.
                if (!restarted && !(restarted = a.start(aHome, true))) {
                    loss(situation, cut, u"A does not start again"_qs);
                    break;
                }
                waitUntil([&] { return b.online(aId); }, 10s);
                const Json got = b.ask(Json{{"cmd", "receive"}, {"peer", aId.toStdString()}, {"message", id.toStdString()}}, 60s);
                if (got.value("state", "") != "completed") {
                    const ChatMessage *record = kept[id];
                    const QString copy = record->cachePath.value_or(QString());
                    loss(situation, cut, u"B cannot download the offer after A's restart (A's record: %1, copy %2 of %3 bytes): %4"_qs
                                             .arg(stateName(record->state), copy)
                                             .arg(QFileInfo(copy).exists() ? QFileInfo(copy).size() : -1)
                                             .arg(QString::fromStdString(got.dump())));
                    continue;
                }
                const Json after = b.messagesWith(aId);
                for (const Json &n : after)
                    if (n.value("id", "") == id.toStdString() &&
                        readFile(QString::fromStdString(n.value("savedPath", ""))) != offerBytes)
                        loss(situation, cut, u"B's copy of the offer differs"_qs);
            }
        }
        // And A starts on it.
        if (!restarted && !a.start(aHome, true)) loss(situation, cut, u"A does not start again"_qs);
        trace("checked");
        a.quit();
        b.quit();
        return true;
    }

    // Changes and renames a whole installation [0], update swap [1] and first installation [2] make.
    qint64 stepChanges[3] = {}, stepRenames[3] = {};
    bool firstInstallation = false; // nothing installed yet, not even the Applications folder

    // The disk as a first installation finds it.
    bool withoutInstalledCopy() {
        fs->unmount();
        return QDir(fs->backing() + u"/apps/Applications"_qs).removeRecursively() && fs->mount();
    }

    bool runInstallCut(int cut) {
        const bool update = random() % 2;
        firstInstallation = !update && random() % 3 == 0;
        const int kind = update ? 1 : firstInstallation ? 2 : 0;
        journalCut = random() % 2;
        if (firstInstallation && !withoutInstalledCopy()) return false;
        // A third of the cuts come right after a random one of the changes the step makes, a third after one of its
        // renames (counted once, in a run without a cut), so that every step of it is hit; the others at a random
        // moment.
        if (!stepChanges[kind]) {
            const qint64 before = fs->changes(), renamesBefore = fs->changes(true);
            if (!runInstallStep(update, -1) || fs->changes() <= before) return false;
            stepChanges[kind] = fs->changes() - before;
            stepRenames[kind] = fs->changes(true) - renamesBefore;
            if (!reset() || (firstInstallation && !withoutInstalledCopy())) return false;
        }
        const int how = int(random() % 3);
        const bool byRename = how == 2 && stepRenames[kind] > 0;
        const qint64 of = byRename ? stepRenames[kind] : stepChanges[kind];
        const qint64 at = how == 0 ? 0 : qint64(1 + random() % quint64(of));
        return runInstallStep(update, at, cut, byRename);
    }

    // One installation or update swap; at > 0: armed to cut after that many changes, 0: cut at a random moment,
    // -1: no cut.
    bool runInstallStep(bool update, qint64 at, int cut = 0, bool byRename = false) {
        const bool journal = journalCut;
        const QString bundle = apps + u"/Applications/栗舟.app"_qs;
        const QString next = sources + u"/2.0/栗舟.app"_qs;
        QProcess step;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(u"LD_PRELOAD"_qs, CutFs::syncLibrary());
        environment.insert(u"QN_EXCHANGE"_qs, QStringLiteral(QN_HOST_BINARY));
        step.setProcessEnvironment(environment);
        step.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        if (update) {
            // As the update does: the new bundle copied beside the installed one, then the swap script once the
            // application has ended (here: a process that is long gone).
            const QString script = temp.path() + u"/work/install.sh"_qs;
            QProcess print;
            print.start(QStringLiteral(QN_INSTALL_STEP), {u"script"_qs});
            if (!print.waitForFinished(10000)) return false;
            writeFile(script, print.readAllStandardOutput());
            const QString staged = apps + u"/Applications/.栗舟-update-1.app"_qs;
            step.start(u"/bin/sh"_qs, {u"-c"_qs, uR"(cp -a "$1" "$2" && sync -f "$2" && exec /bin/sh "$3" 2147483646 "$4" "$2" "$5")"_qs,
                                       u"sh"_qs, next, staged, script, bundle, apps + u"/single-instance.lock"_qs});
        } else {
            step.start(QStringLiteral(QN_INSTALL_STEP), {u"install"_qs, apps, next});
        }
        if (at > 0 && !fs->arm(quint64(at), journal, byRename)) return false;
        if (!step.waitForStarted(5000)) return false;
        if (at < 0) {
            const bool done = step.waitForFinished(30000) && step.exitCode() == 0;
            pause(200ms); // the swap script's start of the new copy ends
            return done;
        }
        bool cutDone = true;
        if (at == 0) {
            pause(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 150)(random)));
            cutDone = fs->cut(journal);
        } else {
            waitUntil([&] { return fs->isCut(); }, 20s);
            // The swap script's background start may still be on its way.
            pause(100ms);
            if (!fs->isCut()) cutDone = fs->cut(journal);
        }
        step.kill();
        step.waitForFinished(5000);
        const QString kind = QLatin1String(update ? "update swap" : firstInstallation ? "first installation" : "installation");
        if (!cutDone) {
            loss(Installing, cut, u"the cut itself failed: "_qs + fs->log());
            return true;
        }
        pause(100ms); // the swap's own start of the new copy ends
        fs->unmount();
        if (!fs->mount()) return false;
        const auto now = bundleOf(bundle);
        if (now != (firstInstallation ? std::map<QString, QByteArray>() : oldBundle) && now != newBundle) {
            loss(Installing, cut, u"%1: the installed bundle is neither the old nor the new one (%2 files)"_qs.arg(kind).arg(now.size()));
            return true;
        }
        if (!update) {
            if (runProgram(QStringLiteral(QN_INSTALL_STEP), {u"install"_qs, apps, next}) != 0 || bundleOf(bundle) != newBundle)
                loss(Installing, cut, kind + u": installing again did not end with the new bundle"_qs);
            const QStringList left = QDir(apps + u"/Applications"_qs).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
            if (left != QStringList{u"栗舟.app"_qs}) loss(Installing, cut, kind + u": left beside it: "_qs + left.join(u", "_qs));
        }
        return true;
    }

    void checkDownload(Situation situation, int cut, const Json &told, const std::map<QString, const ChatMessage *> &kept,
                       const QString &message) {
        const bool folder = situation == FolderDownload;
        const auto whole = [&](const QString &path) {
            if (!folder) return readFile(path) == fileBytes;
            std::map<QString, QByteArray> expected;
            for (const auto &[rel, bytes] : folderTree) expected[rel.mid(4)] = bytes; // without "box/"
            return treeOf(path) == expected;
        };
        bool toldCompleted = false;
        for (const Json &m : told)
            if (m.value("id", "") == message.toStdString()) toldCompleted = m.value("state", "") == "completed";
        const auto found = kept.find(message);
        const ChatMessage *record = found == kept.end() ? nullptr : found->second;
        if (!record) {
            loss(situation, cut, u"the offer is gone from A"_qs);
        } else if (record->state == MessageState::completed || toldCompleted) {
            if (record->state != MessageState::completed)
                loss(situation, cut, u"B was told completed, A's record says "_qs + stateName(record->state));
            else if (!record->savedPath || !whole(*record->savedPath))
                loss(situation, cut, u"completed, but not whole at "_qs + record->savedPath.value_or(u"(none)"_qs));
        }
        // Nothing partial under a final name in the save folder.
        const QString saves = aHome + u"/Downloads"_qs;
        for (const QString &name : QDir(saves).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden)) {
            if (name.startsWith(u".quillnest"_qs)) continue;
            if (!whole(saves + u'/' + name)) loss(situation, cut, u"partial under a final name: "_qs + name);
        }
    }
};

TEST_F(PowerCut, NothingToldIsLost) {
    const int cuts = qEnvironmentVariableIsSet("POWERCUT_CUTS") ? qEnvironmentVariable("POWERCUT_CUTS").toInt() : 50;
    int runs[SituationCount] = {}, lost[SituationCount] = {};
    int lossesSoFar = 0;
    for (const Situation counted : {FileDownload, FolderDownload, Offering})
        if (!qEnvironmentVariableIsSet("POWERCUT_ONLY") || qEnvironmentVariable("POWERCUT_ONLY").toInt() == counted) {
            ASSERT_TRUE(runCut(counted, 0, true)) << "a run without a cut did not finish: " << kSituationNames[counted];
        }
    for (int cut = 1; cut <= cuts; ++cut) {
        const auto situation = qEnvironmentVariableIsSet("POWERCUT_ONLY")
                                   ? Situation(qEnvironmentVariable("POWERCUT_ONLY").toInt() % SituationCount)
                                   : Situation((cut - 1) % SituationCount);
        ASSERT_TRUE(runCut(situation, cut)) << "cut " << cut << " could not be set up; " << fs->log().toStdString();
        ++runs[situation];
        if (int(losses.size()) > lossesSoFar) ++lost[situation];
        lossesSoFar = int(losses.size());
    }
    std::printf("%-40s %6s %7s  %s\n", "situation", "cuts", "losses", "checked after each cut");
    int totalLost = 0;
    for (int s = 0; s < SituationCount; ++s) {
        std::printf("%-40s %6d %7d  %s\n", kSituationNames[s], runs[s], lost[s], kChecks[s]);
        totalLost += lost[s];
    }
    for (const QString &what : losses) std::printf("  %s\n", qPrintable(what));
    std::printf("cuts: %d, losses: %d\n", cuts, totalLost);
    EXPECT_EQ(totalLost, 0);
}

} // namespace
} // namespace qn::test
