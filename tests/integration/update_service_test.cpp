// The update service against a real HTTPS server on loopback: nginx with a certificate from the build's
// development update CA, manifests signed with the build's development update key by openssl.
#include "ChannelProbe.h"
#include "TestSupport.h"

#include "core/Json.h"
#include "core/update/ReleaseManifest.h"
#include "embedder/ChannelError.h"
#include "embedder/MethodChannel.h"
#include "embedder/PackageInfoService.h"
#include "services/suite/SuiteService.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <ctime>

using namespace std::chrono_literals;
using qn::Json;
using qn::SuiteService;
using qn::test::run;
using qn::test::waitUntil;

namespace {

// Holds the PEM files the tests rely on: server-ca.pem with its key for the server certificate,
// and update-key.pem with update-key.pub.pem for the manifests.
const QString kSigning = QStringLiteral(QN_BINARY_DIR "/signing");

// Runs a program to its end and returns its standard output. The write channel is closed after the
// input so that a program reading standard input sees its end instead of waiting for more.
QByteArray tool(const QString &program, const QStringList &arguments, const QByteArray &input = {}) {
    QProcess process;
    process.start(program, arguments);
    process.write(input);
    process.closeWriteChannel();
    // waitForFinished is also false when the program could not be started, so a missing openssl
    // ends here as well. The message carries the full command line and its standard error.
    if (!process.waitForFinished(30000) || process.exitCode() != 0)
        throw std::runtime_error((program + QLatin1Char(' ') + arguments.join(QLatin1Char(' ')) + QStringLiteral(": ") +
                                  QString::fromUtf8(process.readAllStandardError()))
                                     .toStdString());
    return process.readAllStandardOutput();
}

// Port 0 lets the system choose. The probe closes on return, which releases the number for nginx
// to bind.
int freePort() {
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

// nginx serving <www> over TLS on 127.0.0.1, with a certificate for "localhost" issued by `authority`.
class UpdateServer {
public:
    // Blocks until nginx accepts connections, so a test may publish and request as soon as the
    // object exists. The steps depend on each other: the certificate needs the request, the
    // configuration needs the port, and nginx needs both files.
    explicit UpdateServer(const QString &authority = kSigning + QStringLiteral("/server-ca")) {
        const QString dir = m_dir.path();
        // mkpath also makes the parents. Manifest and images share this folder; logs has to exist
        // before nginx opens its error log there.
        QDir().mkpath(dir + QStringLiteral("/www/updates/quillnest"));
        QDir().mkpath(dir + QStringLiteral("/logs"));
        tool(QStringLiteral("openssl"), {QStringLiteral("req"), QStringLiteral("-newkey"), QStringLiteral("ec"),
                                         QStringLiteral("-pkeyopt"), QStringLiteral("ec_paramgen_curve:prime256v1"),
                                         QStringLiteral("-nodes"), QStringLiteral("-subj"), QStringLiteral("/CN=localhost"),
                                         QStringLiteral("-keyout"), dir + QStringLiteral("/key.pem"),
                                         QStringLiteral("-out"), dir + QStringLiteral("/request.pem")});
        qn::test::writeFile(dir + QStringLiteral("/names.ext"), "subjectAltName=DNS:localhost,IP:127.0.0.1\n");
        // -CAserial puts the serial file in the temporary folder, so that signing writes nothing
        // next to the authority's own files.
        tool(QStringLiteral("openssl"),
             {QStringLiteral("x509"), QStringLiteral("-req"), QStringLiteral("-in"), dir + QStringLiteral("/request.pem"),
              QStringLiteral("-CA"), authority + QStringLiteral(".pem"), QStringLiteral("-CAkey"),
              authority + QStringLiteral(".key.pem"), QStringLiteral("-CAcreateserial"), QStringLiteral("-CAserial"),
              dir + QStringLiteral("/serial"), QStringLiteral("-days"), QStringLiteral("1"), QStringLiteral("-extfile"),
              dir + QStringLiteral("/names.ext"), QStringLiteral("-out"), dir + QStringLiteral("/cert.pem")});
        port = freePort();
        // With daemon and master process off, nginx stays the one process that QProcess started,
        // so terminate() reaches it. The temporary paths lie under the test's folder because the
        // built-in ones may not be writable for an ordinary user. The redirect is decided per
        // request by whether www/redirect exists, so a test switches it on and off with a file and
        // no restart.
        const QString config = QStringLiteral(R"(daemon off;
master_process off;
worker_processes 1;
pid %1/nginx.pid;
error_log %1/logs/error.log warn;
events { worker_connections 64; }
http {
  access_log off;
  default_type application/octet-stream;
  client_body_temp_path %1/tmp-body;
  proxy_temp_path %1/tmp-proxy;
  fastcgi_temp_path %1/tmp-fastcgi;
  uwsgi_temp_path %1/tmp-uwsgi;
  scgi_temp_path %1/tmp-scgi;
  server {
    listen 127.0.0.1:%2 ssl;
    ssl_certificate %1/cert.pem;
    ssl_certificate_key %1/key.pem;
    root %1/www;
    location = /updates/quillnest/latest.json {
      if (-f %1/www/redirect) { return 302 https://localhost:%2/elsewhere.json; }
    }
  }
}
)")
                                   .arg(dir)
                                   .arg(port);
        qn::test::writeFile(dir + QStringLiteral("/nginx.conf"), config.toUtf8());
        m_nginx.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // -e names the error log from the very start, before the configuration with its own
        // error_log line has been read.
        m_nginx.start(QStringLiteral("/usr/sbin/nginx"),
                      {QStringLiteral("-e"), dir + QStringLiteral("/logs/error.log"), QStringLiteral("-p"), dir,
                       QStringLiteral("-c"), dir + QStringLiteral("/nginx.conf")});
        // Each try uses a new socket, as a refused connection says only that nginx is not
        // listening yet. After 10 s without success the constructor throws.
        const bool up = waitUntil(
            [this] {
                QTcpSocket socket;
                socket.connectToHost(QHostAddress::LocalHost, quint16(port));
                return socket.waitForConnected(100);
            },
            10s);
        if (!up) throw std::runtime_error("nginx did not start");
    }
    // Asks nginx to stop and kills it if it still runs after 5 s. The last wait collects the
    // killed process; when nginx has already ended it returns at once.
    ~UpdateServer() {
        m_nginx.terminate();
        if (!m_nginx.waitForFinished(5000)) m_nginx.kill();
        m_nginx.waitForFinished(5000);
    }

    QString www(const QString &path) const { return m_dir.path() + QStringLiteral("/www/") + path; }
    QString manifestPath() const { return www(QStringLiteral("updates/quillnest/latest.json")); }

    // The envelope of a payload, signed with `key` (a private key PEM file).
    void publish(const QByteArray &payload, const QString &key = kSigning + QStringLiteral("/update-key.pem")) {
        // The payload goes through a file, and -rawin makes openssl take it as the message itself
        // and not as a finished digest.
        const QString in = m_dir.path() + QStringLiteral("/payload");
        qn::test::writeFile(in, payload);
        const QByteArray signature =
            tool(QStringLiteral("openssl"), {QStringLiteral("pkeyutl"), QStringLiteral("-sign"), QStringLiteral("-rawin"),
                                             QStringLiteral("-inkey"), key, QStringLiteral("-in"), in});
        Json envelope = Json::object();
        // The payload is stored as a string, not as a nested object. Parsing the envelope then
        // gives back exactly the bytes that were signed, whatever the order of keys or spacing a
        // JSON writer would choose.
        envelope["payload"] = payload.toStdString();
        envelope["signature"] = signature.toBase64().toStdString();
        // Replaces whatever was published before, so the next check sees the latest call's
        // manifest.
        qn::test::writeFile(manifestPath(), QByteArray::fromStdString(envelope.dump()));
    }

    // Declared before the process, so it is destroyed after it: the folder is removed once nginx
    // no longer uses it.
    QTemporaryDir m_dir;
    QProcess m_nginx;
    int port = 0;
};

// A manifest the service accepts, by default one step above the installed 1.0.0. The tests break
// one field at a time from here. files starts empty; withImage adds the entry for this platform.
Json manifest(const QString &version = QStringLiteral("1.0.1")) {
    return Json{{"releaseSeries", "20261205-public-1"},
                {"app", "com.mossgrid.quillnest"},
                {"installProtocol", 1},
                {"version", version.toStdString()},
                {"notes", "修复若干问题"},
                {"files", Json::object()}};
}

QByteArray bytes(const Json &json) { return QByteArray::fromStdString(json.dump()); }

// Supplies the installed version that initialize takes over and that offers are compared with.
class FixedPackage : public qn::platform::PackageInfoService {
public:
    explicit FixedPackage(QString version) : m_version(std::move(version)) {}
    QString version() const override { return m_version; }

private:
    QString m_version;
};

// A service at version 1.0.0 talking to the server; the host end of its channel records "install" calls and
// answers them as told.
class UpdateTest : public ::testing::Test {
protected:
    // The server comes first because its port goes into the service's source, and the two channel
    // ends are linked before the service gets its end. A failed assertion here keeps the test body
    // from running.
    void SetUp() override {
        ASSERT_TRUE(QFileInfo(QStringLiteral("/usr/sbin/nginx")).isExecutable());
        server = std::make_unique<UpdateServer>();
        qn::channel::MethodChannel::link(app, host);
        host.setHandler([this](const qn::channel::MethodCall &call, qn::channel::Reply reply) {
            if (call.method != u"install") return reply.notImplemented();
            installCalls << call.argument.toString();
            // The image is read while the call is being handled, because the service deletes it
            // after a refusal and a later look at the path could find nothing.
            installedBytes = qn::test::readFile(call.argument.toString());
            if (hostError.isEmpty())
                reply.success();
            else
                reply.error(QStringLiteral("INSTALL"), hostError);
        });
        service = std::make_unique<SuiteService>(app, source(server->port));
        // The longest period allowed, a whole day, in place of the default 10 minutes, so that no
        // timed check falls into a test and disturbs its counts. It has to be set before
        // initialize arms the timer.
        service->checkMinutes = 1440;
    }

    // Trusts the test authority and the development key, and puts downloads into temp, where the
    // tests can list the folders that appear and vanish.
    qn::UpdateSource source(int port) {
        qn::UpdateSource source;
        source.server = QUrl(QStringLiteral("https://localhost:%1").arg(port));
        source.publicKeyPem = qn::test::readFile(kSigning + QStringLiteral("/update-key.pub.pem"));
        source.authorities = QSslCertificate::fromPath(kSigning + QStringLiteral("/server-ca.pem"));
        source.tempFolder = temp.path();
        return source;
    }

    // initialize with nothing published: the check fails quietly, the client exists, the timer is armed.
    void start() {
        run(service->initialize(&package));
        // The server has no latest.json yet and answers 404, which gives the general failure text.
        // Tests start this way because initialize would install a newer version at once, while a
        // later checkUpdate just offers it.
        ASSERT_EQ(service->statusText, QStringLiteral("检查更新失败，请稍后重试"));
    }

    // An image published for the manifest; returns the manifest with its files entry.
    Json withImage(Json m, const QByteArray &image, const QString &name = QStringLiteral("Quillnest-1.0.1-linux-x86_64.sqfs")) {
        // The name is used as it stands, so one beginning with "../" puts the image one folder
        // higher, in www/updates. Size and digest come from the real bytes; tests for bad entries
        // alter them afterwards.
        qn::test::writeFile(server->www(QStringLiteral("updates/quillnest/") + name), image);
        m["files"]["linux-x86_64"] = Json{{"name", name.toStdString()},
                                          {"size", image.size()},
                                          {"sha256", QCryptographicHash::hash(image, QCryptographicHash::Sha256).toHex().toStdString()}};
        return m;
    }

    QTemporaryDir temp;
    std::unique_ptr<UpdateServer> server;
    qn::channel::MethodChannel app{QStringLiteral("quillnest/window")};
    qn::channel::MethodChannel host{QStringLiteral("quillnest/window")};
    FixedPackage package{QStringLiteral("1.0.0")};
    // Declared after the server, the channels and the package, and therefore destroyed before
    // them.
    std::unique_ptr<SuiteService> service;
    QStringList installCalls;
    QByteArray installedBytes;
    // Empty means the host accepts the image; any other text is sent back as the message of an
    // INSTALL error.
    QString hostError;
};

TEST(Versions, CompareNumericallyPartByPart) {
    struct Case {
        const char *a, *b;
        int sign;
    };
    for (const Case &c : {Case{"1.0.1", "1.0.0", 1}, Case{"1.10.0", "1.9.9", 1}, Case{"1.2.3", "1.2.3", 0},
                          Case{"0.9.9", "1.0.0", -1}, Case{"1.2.3.9", "1.2.3.1", 0}, Case{"2.0.0", "10.0.0", -1}}) {
        const int result = qn::update::compareVersions(QString::fromLatin1(c.a), QString::fromLatin1(c.b));
        // Reduces the result to its sign, since a comparison may return any positive or negative
        // number: 7 gives 1 - 0 = 1, and -7 gives 0 - 1 = -1.
        EXPECT_EQ((result > 0) - (result < 0), c.sign) << c.a << " vs " << c.b;
    }
    // Too few parts, an empty part and a part that is not purely digits all throw, so a malformed
    // version is never taken as older or newer.
    for (const char *bad : {"1.2", "1.x.3", "", "1..3", "1.2.3a"})
        EXPECT_THROW(qn::update::compareVersions(QString::fromLatin1(bad), QStringLiteral("1.0.0")), std::exception) << bad;
}

TEST_F(UpdateTest, StartOffersAndInstallsANewerVersionAtOnce) {
    // 307203 bytes with a tail unlike the rest, so an image cut short or put together in the wrong
    // order would not compare equal.
    const QByteArray image = QByteArray(300 * 1024, 'q') + "end";
    server->publish(bytes(withImage(manifest(), image)));
    // Attached before initialize, as the changes it makes on the way are part of what is counted.
    QSignalSpy changes(service.get(), &SuiteService::changed);

    run(service->initialize(&package));

    EXPECT_EQ(service->version, QStringLiteral("1.0.0"));
    ASSERT_EQ(installCalls.size(), 1);
    // The image went to a fresh folder of its own in the temporary folder, whole.
    const QFileInfo path(installCalls[0]);
    EXPECT_EQ(path.fileName(), QStringLiteral("Quillnest-1.0.1-linux-x86_64.sqfs"));
    EXPECT_TRUE(path.dir().dirName().startsWith(QStringLiteral("quillnest-update-")));
    // The download folder lies directly in the temporary folder given by the source, not deeper.
    EXPECT_EQ(path.dir().absolutePath(), QDir(temp.path()).absoluteFilePath(path.dir().dirName()));
    EXPECT_EQ(installedBytes, image);
    EXPECT_EQ(service->statusText, QStringLiteral("正在重新启动…"));
    EXPECT_FALSE(service->installing);
    EXPECT_FALSE(service->checking);
    EXPECT_GE(changes.size(), 4); // version, checking on/off, installing on/off
}

TEST_F(UpdateTest, ACheckOffersOnlyWhatIsNewer) {
    start();
    for (const auto &[offered, expected] :
         {std::pair{"1.0.1", "发现新版本 1.0.1\n修复若干问题"}, std::pair{"1.0.0", "已是最新版本"},
          std::pair{"0.9.0", "已是最新版本"}}) {
        server->publish(bytes(manifest(QString::fromLatin1(offered))));
        run(service->checkUpdate());
        EXPECT_EQ(service->statusText, QString::fromUtf8(expected)) << offered;
        // The offer from the first round has to be gone after 1.0.0 is published: a successful
        // check that finds nothing newer withdraws it, whereas a failed check leaves it alone.
        EXPECT_EQ(service->available.has_value(), std::string(offered) == "1.0.1") << offered;
    }
    // Notes that are missing read "null".
    Json noNotes = manifest(QStringLiteral("2.0.0"));
    noNotes.erase("notes");
    server->publish(bytes(noNotes));
    run(service->checkUpdate());
    EXPECT_EQ(service->statusText, QStringLiteral("发现新版本 2.0.0\nnull"));
}

TEST_F(UpdateTest, EveryBadManifestFailsTheCheckAndKeepsTheOffer) {
    start();
    // Sets up a standing offer of 1.0.1, which each failing check below must leave untouched.
    server->publish(bytes(manifest()));
    run(service->checkUpdate());
    ASSERT_TRUE(service->available);

    struct Case {
        const char *what;
        std::function<void()> prepare;
    };
    // A proper key of its own, so the signature made with it is well formed and fails just because
    // it belongs to another key.
    const QString otherKey = temp.path() + QStringLiteral("/other-key.pem");
    tool(QStringLiteral("openssl"), {QStringLiteral("genpkey"), QStringLiteral("-algorithm"), QStringLiteral("ed25519"),
                                     QStringLiteral("-out"), otherKey});
    // Starts from version 1.0.2, so a manifest accepted by mistake would show as a changed offer
    // and not pass for the standing 1.0.1.
    auto changed = [this](const char *key, Json value) {
        Json m = manifest(QStringLiteral("1.0.2"));
        m[key] = std::move(value);
        server->publish(bytes(m));
    };
    // The preparations run later, in the loop, each replacing the manifest of the one before. The
    // redirect stands last because its marker file would affect any check after it. The oversized
    // body is 6 bytes of opening, 1048577 - 8 letters and 2 bytes of closing, 1048577 in all.
    const std::vector<Case> cases = {
        {"wrong app", [&] { changed("app", "com.mossgrid.other"); }},
        {"install protocol 2", [&] { changed("installProtocol", 2); }},
        {"install protocol as text", [&] { changed("installProtocol", "1"); }},
        {"two-part version", [&] { changed("version", "1.2"); }},
        {"signed by another key", [&] { server->publish(bytes(manifest(QStringLiteral("1.0.2"))), otherKey); }},
        {"tampered payload",
         [&] {
             server->publish(bytes(manifest(QStringLiteral("1.0.2"))));
             QByteArray text = qn::test::readFile(server->manifestPath());
             // Changes the payload inside the envelope and leaves the signature as it was. The
             // file is still valid JSON, so the signature check is what has to catch it.
             text.replace("1.0.2", "1.0.3");
             qn::test::writeFile(server->manifestPath(), text);
         }},
        {"no signature", [&] { qn::test::writeFile(server->manifestPath(), R"({"payload":"{}"})"); }},
        {"not JSON", [&] { qn::test::writeFile(server->manifestPath(), "<html>"); }},
        {"status 404", [&] { QFile::remove(server->manifestPath()); }},
        {"one byte over 1 MiB",
         [&] { qn::test::writeFile(server->manifestPath(), R"({"x":")" + QByteArray(1048577 - 8, 'p') + R"("})"); }},
        {"redirect", [&] {
             // The redirect leads to a correctly signed, newer manifest. Following it would
             // succeed, so the failure shows that the redirect itself is refused.
             server->publish(bytes(manifest(QStringLiteral("1.0.2"))));
             qn::test::writeFile(server->www(QStringLiteral("elsewhere.json")), qn::test::readFile(server->manifestPath()));
             qn::test::writeFile(server->www(QStringLiteral("redirect")), "");
         }}};
    for (const Case &c : cases) {
        c.prepare();
        // Cleared so that the failure text must come from this round and not from the one before.
        service->statusText.clear();
        run(service->checkUpdate());
        EXPECT_EQ(service->statusText, QStringLiteral("检查更新失败，请稍后重试")) << c.what;
        ASSERT_TRUE(service->available) << c.what;
        EXPECT_EQ(service->offeredVersion(), QStringLiteral("1.0.1")) << c.what;
        EXPECT_FALSE(service->checking) << c.what;
    }
    QFile::remove(server->www(QStringLiteral("redirect")));

    // A signed manifest of exactly 1 MiB is still taken.
    Json padded = manifest(QStringLiteral("1.0.4"));
    padded["padding"] = "";
    // The first pass publishes without padding and measures the rest of the envelope; the second
    // publishes the padded one. If the first file had 400 bytes, the padding becomes 1048176
    // letters, the second file has 1048576 bytes, and the last correction adds 0. Each letter adds
    // exactly one byte, as it needs no escaping.
    for (int i = 0; i < 2; ++i) {
        server->publish(bytes(padded));
        const qint64 size = QFileInfo(server->manifestPath()).size();
        padded["padding"] = std::string(padded["padding"].get<std::string>().size() + (1048576 - size), 'n');
    }
    ASSERT_EQ(QFileInfo(server->manifestPath()).size(), 1048576);
    run(service->checkUpdate());
    EXPECT_EQ(service->offeredVersion(), QStringLiteral("1.0.4"));
}

TEST_F(UpdateTest, AnotherReleaseSeriesIsIgnoredQuietly) {
    start();
    server->publish(bytes(manifest()));
    run(service->checkUpdate());
    const QString before = service->statusText;
    // Far newer than both the installed version and the offer, so the series is the one reason to
    // pass it over. Unlike a bad manifest, it leaves even the status text unchanged.
    Json other = manifest(QStringLiteral("9.0.0"));
    other["releaseSeries"] = "20270101-beta-1";
    server->publish(bytes(other));
    QSignalSpy changes(service.get(), &SuiteService::changed);
    run(service->checkUpdate());
    EXPECT_EQ(service->statusText, before);
    EXPECT_EQ(service->offeredVersion(), QStringLiteral("1.0.1"));
    EXPECT_FALSE(service->checking);
    EXPECT_EQ(changes.size(), 2); // checking on, checking off
}

TEST_F(UpdateTest, AServerOutsideTheTrustedAuthoritiesIsRefused) {
    // The same server, but the service trusts only the system's roots.
    qn::UpdateSource untrusting = source(server->port);
    untrusting.authorities.clear();
    // Replaces the service from SetUp before that one was initialized, so the check below is the
    // first to reach the server.
    service = std::make_unique<SuiteService>(app, untrusting);
    // The manifest itself is good and newer. If the connection were accepted, initialize would go
    // on to install, which the empty installCalls rules out.
    server->publish(bytes(manifest()));
    run(service->initialize(&package));
    EXPECT_EQ(service->statusText, QStringLiteral("检查更新失败，请稍后重试"));
    EXPECT_FALSE(service->available);
    EXPECT_TRUE(installCalls.isEmpty());
}

TEST_F(UpdateTest, EveryBadDownloadFailsAndLeavesNoImage) {
    start();
    const QByteArray image(64 * 1024 + 7, 'i');
    // requested tells whether the case gets as far as a download. With a bad name the install
    // stops earlier, before a folder is made.
    struct Case {
        const char *what;
        std::function<Json()> manifest;
        QString text;
        bool requested;
    };
    // The size errors differ by direction. The image has 65543 bytes: announced as 65544, the
    // download ends early and fails verification; announced as 65542, it exceeds the limit and the
    // size is reported as invalid.
    const std::vector<Case> cases = {
        {"one byte short", [&] { Json m = withImage(manifest(), image); m["files"]["linux-x86_64"]["size"] = image.size() + 1; return m; },
         QStringLiteral("更新未完成：安装包校验失败"), true},
        {"one byte long", [&] { Json m = withImage(manifest(), image); m["files"]["linux-x86_64"]["size"] = image.size() - 1; return m; },
         QStringLiteral("更新未完成：安装包大小无效"), true},
        {"wrong digest", [&] { Json m = withImage(manifest(), image); m["files"]["linux-x86_64"]["sha256"] = std::string(64, 'a'); return m; },
         QStringLiteral("更新未完成：安装包校验失败"), true},
        {"upper-case digest",
         [&] {
             // The right digest in capitals is refused: it has to match the lower-case hexadecimal
             // form letter for letter.
             Json m = withImage(manifest(), image);
             m["files"]["linux-x86_64"]["sha256"] = QByteArray::fromStdString(m["files"]["linux-x86_64"]["sha256"].get<std::string>()).toUpper().toStdString();
             return m;
         },
         QStringLiteral("更新未完成：安装包校验失败"), true},
        {"missing image", [&] { Json m = withImage(manifest(), image, QStringLiteral("Quillnest-1.0.1-linux-x86_64.sqfs")); QFile::remove(server->www(QStringLiteral("updates/quillnest/Quillnest-1.0.1-linux-x86_64.sqfs"))); return m; },
         QStringLiteral("更新未完成：下载失败"), true},
        {"two-part version in the name", [&] { return withImage(manifest(), image, QStringLiteral("Quillnest-1.0-linux-x86_64.sqfs")); },
         QStringLiteral("更新未完成：安装包名称无效"), false},
        {"a folder in the name", [&] { return withImage(manifest(), image, QStringLiteral("../Quillnest-1.0.1-linux-x86_64.sqfs")); },
         QStringLiteral("更新未完成：安装包名称无效"), false},
        {"another platform only", [&] { Json m = manifest(); m["files"]["mac-arm64"] = Json{{"name", "x"}}; return m; },
         QStringLiteral("更新未完成：安装包名称无效"), false},
    };
    for (const Case &c : cases) {
        // The offer is set directly, without publishing or checking a manifest, so that install
        // alone is under test.
        service->available = c.manifest();
        const QStringList before = QDir(temp.path()).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        run(service->install());
        EXPECT_EQ(service->statusText, c.text) << c.what;
        EXPECT_TRUE(service->available) << c.what;
        EXPECT_FALSE(service->installing) << c.what;
        EXPECT_TRUE(installCalls.isEmpty()) << c.what;
        const QStringList after = QDir(temp.path()).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
        // A failed download takes its folder with it; a refused name makes none.
        EXPECT_EQ(after, before) << c.what;
        if (c.requested) {
            // downloadFolder() still names the last folder after the failure, which lets the test
            // look for it on disk.
            EXPECT_FALSE(service->downloadFolder().isEmpty()) << c.what;
            EXPECT_FALSE(QFileInfo::exists(service->downloadFolder())) << c.what;
        }
    }
}

TEST_F(UpdateTest, TheHostsRefusalIsShownAndTheImageGoes) {
    start();
    service->available = withImage(manifest(), "image");
    // Makes the host refuse after a complete and correct download, so the failure comes from the
    // reply and not from the image.
    hostError = QStringLiteral("更新产品不匹配（代码 2）");
    run(service->install());
    ASSERT_EQ(installCalls.size(), 1);
    EXPECT_TRUE(service->statusText.startsWith(QStringLiteral("更新未完成：")));
    EXPECT_TRUE(service->statusText.contains(QStringLiteral("INSTALL")));
    EXPECT_TRUE(service->statusText.contains(hostError));
    // Both the file and its folder have to go. The offer stays, as after a failed download.
    EXPECT_FALSE(QFileInfo::exists(installCalls[0]));
    EXPECT_FALSE(QFileInfo(installCalls[0]).dir().exists());
    EXPECT_TRUE(service->available);
}

TEST_F(UpdateTest, StartRemovesDownloadFoldersLeftForADay) {
    // Makes a folder with a subfolder and a file in it, so removing it takes a recursive delete,
    // and then sets its age.
    const auto folder = [&](const QString &name, int hoursOld) {
        const QString path = temp.path() + u'/' + name;
        EXPECT_TRUE(QDir().mkpath(path + QStringLiteral("/mount")));
        qn::test::writeFile(path + QStringLiteral("/install.sh"), "#!/bin/sh\n");
        const timespec when[2] = {{time(nullptr) - hoursOld * 3600, 0}, {time(nullptr) - hoursOld * 3600, 0}};
        // The times are set last, because creating entries inside a folder renews its modification
        // time and would make it look fresh again.
        EXPECT_EQ(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), when, 0), 0);
        return path;
    };
    // 25 hours is just past the one-day limit and goes; 2 hours is within it and stays. The third
    // folder is older than both but lacks the quillnest-update- prefix, so it is not the service's
    // to remove.
    const QString old = folder(QStringLiteral("quillnest-update-old"), 25);
    const QString recent = folder(QStringLiteral("quillnest-update-recent"), 2);
    const QString unrelated = folder(QStringLiteral("someone-else"), 48);
    start();
    EXPECT_FALSE(QFileInfo::exists(old));
    EXPECT_TRUE(QFileInfo::exists(recent + QStringLiteral("/install.sh")));
    EXPECT_TRUE(QFileInfo::exists(unrelated));
}

// Quitting while the image downloads leaves no folder behind.
TEST_F(UpdateTest, QuittingMidDownloadRemovesItsFolder) {
    start();
    // 128 MiB, large enough that the transfer is still running when the service is disposed of.
    service->available = withImage(manifest(), QByteArray(128 << 20, 'q'));
    auto installing = service->install();
    // A folder name shows that the download has begun; disposing earlier would leave nothing to
    // clean up.
    ASSERT_TRUE(waitUntil([&] { return !service->downloadFolder().isEmpty(); }, 10s));
    // Copied now, as the service that knows the path is gone when it is checked.
    const QString folder = service->downloadFolder();
    service->dispose(); // as the app quits: the service goes right after
    service.reset();
    // The unfinished install outlives its service, and has to come to an end without it, with the
    // folder removed.
    run(std::move(installing));
    EXPECT_TRUE(installCalls.isEmpty()) << "the download ended before the quit";
    EXPECT_FALSE(QFileInfo::exists(folder));
}

TEST_F(UpdateTest, ACheckOrInstallWhileOneRunsReturnsAtOnce) {
    start();
    server->publish(bytes(manifest()));
    QSignalSpy changes(service.get(), &SuiteService::changed);
    // The call runs up to its first wait before it returns, so checking is already set although
    // nothing has awaited the result.
    auto first = service->checkUpdate();
    EXPECT_TRUE(service->checking);
    run(service->checkUpdate()); // returns without a change of its own
    // The one change so far is the first check's start; its end brings the second.
    EXPECT_EQ(changes.size(), 1);
    run(std::move(first));
    EXPECT_EQ(changes.size(), 2);

    // Set by hand to stand for a running install. Both calls then return without a change,
    // although an offer is there to be installed.
    service->installing = true;
    run(service->checkUpdate());
    run(service->install());
    EXPECT_EQ(changes.size(), 2);
}

TEST(UpdateDispose, AbortsATransferInFlightAndNotifiesNobody) {
    // A server that accepts and never answers: the check waits in its handshake.
    QTcpServer silent;
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost, 0));
    qn::channel::MethodChannel app(QStringLiteral("quillnest/window"));
    qn::UpdateSource source;
    source.server = QUrl(QStringLiteral("https://127.0.0.1:%1").arg(silent.serverPort()));
    FixedPackage package(QStringLiteral("1.0.0"));
    SuiteService service(app, source);
    QSignalSpy changes(&service, &SuiteService::changed);
    auto starting = service.initialize(&package);
    // Waits for one active client, so that dispose() meets a connection in progress and not a
    // check still about to start.
    ASSERT_TRUE(waitUntil([&] { return service.checking && service.activeClients() == 1; }, 5s));
    // Counted once checking is on, so any notification caused by the abort would show as a
    // difference.
    const int before = changes.size();

    service.dispose();
    run(std::move(starting)); // ends at once, not after the 15 s time-out
    EXPECT_EQ(changes.size(), before);
    EXPECT_EQ(service.activeClients(), 0);
    // After dispose() a new check ends without a notification, so a late call can do no more than
    // return.
    run(service.checkUpdate());
    EXPECT_EQ(changes.size(), before);
}

TEST(UpdateSchedule, ThePeriodTakesOnlyWholeMinutesFromOneTo1440) {
    qn::channel::MethodChannel app(QStringLiteral("quillnest/window"));
    SuiteService service(app, {});
    // One below the range, one above it, a fraction, a number given as text and no value at all.
    // Each is dropped without an error, and the default of 10 stays.
    for (const QVariant &ignored : {QVariant(0), QVariant(1441), QVariant(2.5), QVariant(QStringLiteral("5")), QVariant()}) {
        service.setCheckMinutes(ignored);
        EXPECT_EQ(service.checkMinutes, 10) << ignored.toString().toStdString();
    }
    // Both ends of the range belong to it: one minute and 1440 minutes, a full day.
    service.setCheckMinutes(1);
    EXPECT_EQ(service.checkMinutes, 1);
    service.setCheckMinutes(1440);
    EXPECT_EQ(service.checkMinutes, 1440);
}

} // namespace
