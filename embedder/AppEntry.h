#pragma once

#include "embedder/MethodChannel.h"
#include "embedder/PlatformServices.h"

class QQmlEngine;
class QQuickItem;

namespace qn::embedder {

// What the host hands the application library when it runs it. Everything lives as long as the main window.
struct UiHost {
    QQmlEngine *engine = nullptr;              // the window's QML engine
    QQuickItem *surface = nullptr;             // the window's content item; the library puts its screens in it
    channel::MethodChannel *channel = nullptr; // the library's end of "quillnest/window"
    platform::PlatformServices services;
};

} // namespace qn::embedder

// The application library's entry point, run once on the UI thread after the window exists. It returns at
// once; the library goes on on the event loop.
extern "C" void quillnest_main(qn::embedder::UiHost *host);
