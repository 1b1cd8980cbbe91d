#pragma once

#include <QObject>
#include <QString>

namespace qn::platform {

// How the window should look before it is first shown. Applied in the order of the fields.
struct WindowOptions {
    bool normalTitleBar = true; // a normal frame with its window buttons
    bool leaveFullScreen = true;
    bool unmaximize = true;
    bool restore = true; // un-minimise
    int width = 640;     // logical pixels
    int height = 460;
    bool centerOnPointerScreen = true; // on the available area of the screen under the pointer
    int minimumWidth = 640;
    int minimumHeight = 460;
    QString background = QStringLiteral("#FAFAF8"); // opaque, "#RRGGBB"
    QString title;
};

// The main window, as the application library acts on it (the host's own docking code works on the same
// window). Everything on the UI thread. A call the window system refuses throws std::exception.
class WindowManager : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    virtual void prepare(const WindowOptions &options) = 0; // before the first show
    virtual void show() = 0;                                // shows the window, restoring it when minimised
    virtual void focus() = 0;                               // raises it and gives it the keyboard focus
    virtual void minimize() = 0;
    virtual void setAlwaysOnTop(bool above) = 0; // keep above other windows
    // While on, the window's close button only emits closeRequested and the window stays.
    virtual void setPreventClose(bool prevent) = 0;
    virtual void destroy() = 0;       // closes the window for good; the application then ends
    virtual void startDragging() = 0; // a system move that follows the pointer, from a press in progress
    virtual bool isFocused() const = 0;
    virtual bool isVisible() const = 0;
    virtual void setTitle(const QString &title) = 0;

signals:
    // The user asked to close the window while prevent-close is on.
    void closeRequested();
    // isFocused() or isVisible() may have changed.
    void activeChanged();
};

} // namespace qn::platform
