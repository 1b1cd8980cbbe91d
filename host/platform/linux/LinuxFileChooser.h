#pragma once

#include "embedder/FileChooser.h"

#include <QObject>
#include <QPointer>
#include <QWindow>

namespace qn::host {

class ChooserWait;

// The desktop's file and folder choosers. The XDG desktop portal's FileChooser when the session bus has one
// (the desktop's own dialog, parented to the main window), otherwise Qt's file dialog (the platform theme's
// native one where it offers one, else Qt's own, which picks several files with Ctrl, Shift and Ctrl+A). Qt's
// dialog opens in the folder of the last choice, remembered across runs, else in the home folder.
//
// One chooser at a time: a call made while a chooser is open returns at once with nothing chosen, as if
// cancelled, so a second click cannot stack a second dialog behind the first.
class LinuxFileChooser : public QObject, public platform::FileChooser {
    Q_OBJECT

public:
    // Without a window the dialogs have no parent. Without a widget application (QApplication) there is no
    // fallback: nothing is chosen when no portal answers.
    explicit LinuxFileChooser(QWindow *window, QObject *parent = nullptr);
    ~LinuxFileChooser() override;

    QCoro::Task<QStringList> chooseFiles(QString confirmLabel) override;
    QCoro::Task<std::optional<QString>> chooseFolder(QString confirmLabel) override;

    // Whether a chooser is open now.
    bool isOpen() const { return m_open; }

private:
    QCoro::Task<QStringList> choose(bool folder, QString confirmLabel);
    // None when no portal answered the request (none on the bus, or it refused); the chosen paths otherwise.
    QCoro::Task<std::optional<QStringList>> fromPortal(bool folder, QString confirmLabel, QString title);
    QCoro::Task<QStringList> fromFileDialog(bool folder, QString confirmLabel, QString title);
    QString startFolder() const;
    void rememberFolder(const QString &folder);
    QString parentWindow() const;

    QPointer<QWindow> m_window;
    bool m_open = false;
    QPointer<ChooserWait> m_wait; // the open chooser's, so closing this object ends it
    int m_requests = 0;
};

} // namespace qn::host
