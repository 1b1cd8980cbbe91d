/*
 * Declares the window service for one main window, which it refers to without owning it and which
 * may be destroyed first.
 */
#pragma once

#include "embedder/WindowManager.h"

#include <QPointer>

namespace qn::host {

class MainWindow;

// The window-management service over the main window.
class LinuxWindowManager : public platform::WindowManager {
    Q_OBJECT

public:
    explicit LinuxWindowManager(MainWindow *window);

    void prepare(const platform::WindowOptions &options) override;
    void show() override;
    void focus() override;
    void minimize() override;
    void setAlwaysOnTop(bool above) override;
    void setPreventClose(bool prevent) override;
    void destroy() override;
    void startDragging() override;
    bool isFocused() const override;
    bool isVisible() const override;
    void setTitle(const QString &title) override;

private:
    MainWindow &window() const;

    // Becomes null by itself when the window is destroyed, so window() and the state queries can
    // detect that instead of following a dangling pointer.
    QPointer<MainWindow> m_window;
};

} // namespace qn::host
