#pragma once

#include "embedder/MethodChannel.h"
#include "host/WindowHost.h"

#include <QObject>
#include <QPointer>

namespace qn::host {

inline constexpr char kLoginDefaultApplied[] = "loginDefaultApplied";

// The host's side of "quillnest/window": answers every call of the application library. `guard` is the object
// that owns `host` (the window); once it is gone, calls change nothing.
channel::MethodChannel::Handler hostHandler(QPointer<QObject> guard, WindowHost *host);

// True when the bundle lies in one of the application folders: /opt or ~/Applications.
bool inApplicationsFolder(const QString &bundlePath, const QString &homePath);

} // namespace qn::host
