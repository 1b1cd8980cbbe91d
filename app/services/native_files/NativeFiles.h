#pragma once

#include <QString>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <optional>

namespace qn {

namespace platform {
class FileChooser;
}

// Where the screens hand a file to the desktop: opening it with its default application (xdg-open), showing
// it selected in the file manager (org.freedesktop.FileManager1, else xdg-open of its folder), and asking for
// a folder to send.
class NativeFiles {
public:
    // How long xdg-open may take to hand the file over; one still running then is showing the file itself.
    // (Tests shorten it.)
    static inline std::chrono::milliseconds openLimit{std::chrono::seconds(10)};
    // How long the file manager may take to answer ShowItems (it may have to be started first).
    static constexpr std::chrono::seconds revealLimit{5};

    // The chooser belongs to the host and outlives this object.
    explicit NativeFiles(platform::FileChooser *chooser = nullptr);

    // Opens the file or folder with its default application, or (reveal) shows it selected in the file manager.
    // Throws UserError with the text for the user: "文件已移动或删除" when nothing exists at the path (links
    // followed), otherwise what the opener wrote to its error output.
    QCoro::Task<> open(QString path, bool reveal = false);

    // Opens a web address in the default browser (xdg-open). Throws UserError when xdg-open is missing, cannot
    // start or fails.
    static QCoro::Task<> openAddress(QUrl address);

    // The folder chooser with the confirm button "发送文件夹"; none when cancelled (or without a chooser).
    QCoro::Task<std::optional<QString>> pickFolder();

private:
    platform::FileChooser *m_chooser;
};

} // namespace qn
