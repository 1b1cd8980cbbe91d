// The self-installation and the update swap, one step each, for the power-cut runs:
//   install_step install HOME SOURCE   installs the bundle SOURCE for a user whose home is HOME (the real
//                                      installation code; starting, stopping and validating do nothing here)
//   install_step script                prints the update's swap script
#include "host/install/DesktopInstallation.h"
#include "host/install/InstallationError.h"
#include "host/install/InstallationFiles.h"
#include "host/install/UpdateInstaller.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char *argv[]) {
    QCoreApplication app(argc, argv);
    const QStringList arguments = app.arguments();
    if (arguments.size() == 2 && arguments[1] == u"script") {
        const QByteArray script = qn::host::UpdateInstaller::swapScript();
        std::fwrite(script.constData(), 1, size_t(script.size()), stdout);
        return 0;
    }
    if (arguments.size() != 4 || arguments[1] != u"install") {
        std::fprintf(stderr, "usage: install_step install HOME SOURCE | install_step script\n");
        return 2;
    }
    const QString home = arguments[2];
    const qn::host::DesktopInstallation installation{home, home + QStringLiteral("/system"),
                                                     home + QStringLiteral("/share/com.mossgrid.quillnest"),
                                                     QStringLiteral("com.mossgrid.quillnest"), QStringLiteral("栗舟"),
                                                     {}};
    qn::host::DesktopInstallation::Operations operations;
    operations.validate = [](const QString &) {};
    operations.stop = [](bool, const QString &) {};
    operations.launch = [](const QString &, const QString &) {};
    operations.trash = [](const QString &item) { qn::host::files::removeItem(item); };
    try {
        installation.prepare(arguments[3], operations);
    } catch (const qn::host::InstallationError &error) {
        std::fprintf(stderr, "%s\n", qPrintable(error.message()));
        return 1;
    }
    return 0;
}
