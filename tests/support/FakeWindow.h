#pragma once

#include "embedder/WindowManager.h"

#include <stdexcept>
#include <vector>

namespace qn::test {

// A window manager without a window: counts what was asked of it and reports what the test set.
class FakeWindow : public platform::WindowManager {
public:
    bool focused = true;
    bool visible = true;
    bool refuseAlwaysOnTop = false; // setAlwaysOnTop throws
    std::vector<bool> alwaysOnTop;
    int shows = 0;
    int focuses = 0;
    int minimizes = 0;
    int destroys = 0;

    void prepare(const platform::WindowOptions &) override {}
    void show() override { ++shows; }
    void focus() override { ++focuses; }
    void minimize() override { ++minimizes; }
    void setAlwaysOnTop(bool above) override {
        if (refuseAlwaysOnTop) throw std::runtime_error("置顶被拒绝");
        alwaysOnTop.push_back(above);
    }
    void setPreventClose(bool) override {}
    void destroy() override { ++destroys; }
    void startDragging() override {}
    bool isFocused() const override { return focused; }
    bool isVisible() const override { return visible; }
    void setTitle(const QString &text) override { title = text; }
    QString title;
    // As the window's close button does.
    void requestClose() { Q_EMIT closeRequested(); }
};

} // namespace qn::test
