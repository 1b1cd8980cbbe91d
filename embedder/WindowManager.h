#pragma once

#include <QObject>

namespace qn::platform {

// The main window, as the application library acts on it (the host's own docking code works on the same
// window). Everything on the UI thread. A call the window system refuses throws std::exception.
class WindowManager : public QObject {
    Q_OBJECT

public:
    using QObject::QObject;

    virtual void show() = 0;                       // shows the window, restoring it when minimised
    virtual void focus() = 0;                      // raises it and gives it the keyboard focus
    virtual void minimize() = 0;
    virtual void setAlwaysOnTop(bool above) = 0;   // keep above other windows
    // While on, the window's close button only emits closeRequested and the window stays.
    virtual void setPreventClose(bool prevent) = 0;
    virtual void destroy() = 0;                    // closes the window for good; the application then ends
    virtual void startDragging() = 0;              // a system move that follows the pointer, from a press in progress
    virtual bool isFocused() const = 0;
    virtual bool isVisible() const = 0;

signals:
    // The user asked to close the window while prevent-close is on.
    void closeRequested();
};

} // namespace qn::platform
