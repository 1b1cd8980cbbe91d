#pragma once

#include "host/DesktopLaunchGate.h"

#include <QString>
#include <QVariant>

namespace qn::host {

// What the window channel's handler acts on: the main window and the host around it.
class WindowHost {
public:
    virtual ~WindowHost() = default;

    // The delegate's launch gate; null when the running delegate is not the host's own.
    virtual DesktopLaunchGate *launchGate() = 0;

    // Opens the window at the right side of its screen, vertically centred (once: a window placed already stays).
    virtual void placeInitially() = 0;
    // Tells the library, once, the line the launch was asked to show (the copy that installed this one has one).
    virtual void sendLaunchNotice() {}
    virtual void fold(bool folded) = 0;
    virtual void hover(bool hovered) = 0;
    virtual void drag() = 0;

    // Where the application bundle lives, and the user's home folder.
    virtual QString bundlePath() const = 0;
    virtual QString homePath() const = 0;

    // The login item; both throw std::exception with the system's text.
    virtual bool loginEnabled() const = 0;
    virtual void setLoginEnabled(bool enabled) = 0;

    // Installs the update in the downloaded image; on return the application quits shortly. Throws std::exception
    // with the text the update service shows.
    virtual void install(const QString &imagePath) = 0;

    virtual QVariant setting(const QString &key) const = 0;
    virtual void setSetting(const QString &key, const QVariant &value) = 0;
};

} // namespace qn::host
