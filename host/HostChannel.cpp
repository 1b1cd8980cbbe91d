/*
 * Answers the application library's calls by method name, passing them on to the window host. The
 * handler checks first that the window still exists, then picks the branch; exceptions from the
 * login and install calls become error replies with a code and the exception's text. The
 * claimInstance reply may come later than the call, once the launch gate has decided.
 */
#include "host/HostChannel.h"

#include <exception>

namespace qn::host {

using channel::MethodCall;
using channel::Reply;
using channel::Value;

namespace {

constexpr char kLoginError[] = "LOGIN";
constexpr char kInstallError[] = "INSTALL";

QString errorText(const std::exception &error) { return QString::fromUtf8(error.what()); }

// Places the window in any case, then turns on launch at login once, for a bundle in an
// application folder. Any stored value under the key, even false, counts as done, so a user who
// later switches it off is not overruled at the next launch.
void initializeDesktop(WindowHost &host, const Reply &reply) {
    host.placeInitially();
    if (!inApplicationsFolder(host.bundlePath(), host.homePath()) ||
        host.setting(QString::fromLatin1(kLoginDefaultApplied)).isValid()) {
        reply.success();
        return;
    }
    try {
        host.setLoginEnabled(true);
    } catch (const std::exception &error) {
        // The key stays unset, so the next launch tries again.
        reply.error(QString::fromLatin1(kLoginError), errorText(error));
        return;
    }
    // Stored only after the login entry was set, since the key stops further tries.
    host.setSetting(QString::fromLatin1(kLoginDefaultApplied), true);
    reply.success();
}

void setLaunchAtLogin(WindowHost &host, const Value &argument, const Reply &reply) {
    try {
        // A missing or non-boolean argument turns launch at login off.
        host.setLoginEnabled(argument.isBool() && argument.toBool());
    } catch (const std::exception &error) {
        reply.error(QString::fromLatin1(kLoginError), errorText(error));
        return;
    }
    reply.success();
}

void install(WindowHost &host, const Value &argument, const Reply &reply) {
    try {
        host.install(argument.toString());
    } catch (const std::exception &error) {
        reply.error(QString::fromLatin1(kInstallError), errorText(error));
        return;
    }
    reply.success();
}

} // namespace

bool inApplicationsFolder(const QString &bundlePath, const QString &homePath) {
    if (bundlePath.startsWith(u"/opt/")) return true;
    // The closing slash keeps out siblings such as ~/ApplicationsOld. An empty home would leave
    // the prefix "/Applications/", hence the check.
    return !homePath.isEmpty() && bundlePath.startsWith(homePath + QStringLiteral("/Applications/"));
}

channel::MethodChannel::Handler hostHandler(QPointer<QObject> guard, WindowHost *host) {
    return [guard, host](const MethodCall &call, Reply reply) {
        if (!guard) {
            reply.error(QStringLiteral("CLOSED"), QStringLiteral("window is gone"));
            return;
        }
        const QString &method = call.method;
        const Value &argument = call.argument;
        const bool flag = argument.isBool() && argument.toBool(); // missing or not a boolean counts as false
        if (method == u"claimInstance") {
            DesktopLaunchGate *gate = host->launchGate();
            if (!gate) {
                reply.success(false);
                return;
            }
            // The callback holds a copy of the reply and nothing of the window, so it can run
            // after this handler has returned.
            gate->whenReady([reply](bool accepted) { reply.success(accepted); });
        } else if (method == u"initializeDesktop") {
            initializeDesktop(*host, reply);
            // Runs after a success and after an error reply alike, so a failed login setup does
            // not hold back the notice.
            host->sendLaunchNotice();
        } else if (method == u"launchAtLogin") {
            try {
                reply.success(host->loginEnabled());
            } catch (const std::exception &error) {
                reply.error(QString::fromLatin1(kLoginError), errorText(error));
            }
        } else if (method == u"setLaunchAtLogin") {
            setLaunchAtLogin(*host, argument, reply);
        } else if (method == u"fold") {
            host->fold(flag);
            reply.success();
        } else if (method == u"hover") {
            host->hover(flag);
            reply.success();
        } else if (method == u"drag") {
            host->drag();
            reply.success();
        } else if (method == u"install") {
            install(*host, argument, reply);
        } else {
            reply.notImplemented();
        }
    };
}

} // namespace qn::host
