#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <qcoro/qcorotask.h>

#include <optional>

namespace qn {

class LocalStore;
class QuillnestHomeState;

// The settings dialog's own state while it is open (launch at login as the host last said, the name and expiry
// being edited, a close-behaviour save in flight) and the operations of its rows. The settings that save at once
// (close behaviour, auto-fold, launch at login, save folder) do so here; the name and expiry wait for "保存".
// Owned by the home state: it lives exactly as long as the home screen is mounted.
class SettingsState : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the home state")

    Q_PROPERTY(bool shown READ isShown NOTIFY shownChanged)
    Q_PROPERTY(bool launchKnown READ launchKnown NOTIFY changed)     // reading it did not fail
    Q_PROPERTY(bool launchAtLogin READ launchAtLogin NOTIFY changed) // off when unknown
    Q_PROPERTY(QString closeBehavior READ closeBehavior NOTIFY changed)
    Q_PROPERTY(bool closeSaving READ isCloseSaving NOTIFY changed)
    Q_PROPERTY(bool autoFold READ autoFold NOTIFY changed)
    Q_PROPERTY(bool notifications READ notifications NOTIFY changed)
    Q_PROPERTY(QString name READ name NOTIFY shownChanged) // the name field's text when the dialog opened
    Q_PROPERTY(int expiryChoice READ expiryChoice WRITE setExpiryChoice NOTIFY changed)
    Q_PROPERTY(QString saveDirectory READ saveDirectory NOTIFY changed)

public:
    static constexpr int nameLimit = 32;
    static constexpr int webSiteNoticeDuration = 4000; // ms

    explicit SettingsState(QuillnestHomeState &home);
    ~SettingsState() override; // an open dialog counts as closed

    std::optional<bool> launchState;
    bool closeSaving = false;

    // Shows the dialog with the launch state read before; completes when it has closed.
    QCoro::Task<> showDialog(std::optional<bool> launch);
    // The rows.
    QCoro::Task<> chooseCloseBehavior(QString value);
    QCoro::Task<> toggleAutoFold(bool value);
    QCoro::Task<> toggleNotifications(bool value);
    QCoro::Task<> toggleLaunch(bool value);
    QCoro::Task<> changeSaveFolder();
    QCoro::Task<> save(QString name);
    QCoro::Task<> openWebSite();

    Q_INVOKABLE void closeBehaviorTool(const QString &value);
    Q_INVOKABLE void autoFoldTool(bool value);
    Q_INVOKABLE void notificationsTool(bool value);
    Q_INVOKABLE void launchTool(bool value);
    Q_INVOKABLE void openFolderTool();
    Q_INVOKABLE void changeFolderTool();
    Q_INVOKABLE void saveTool(const QString &name);
    Q_INVOKABLE void webSiteTool();
    // The legal text "service" or "privacy"; empty when the asset cannot be read.
    Q_INVOKABLE static QString legalText(const QString &name);
    // The dialog has closed (any way).
    Q_INVOKABLE void dialogClosed();

    bool isShown() const { return m_shown; }
    bool launchKnown() const { return launchState.has_value(); }
    bool launchAtLogin() const { return launchState.value_or(false); }
    QString closeBehavior() const;
    bool isCloseSaving() const { return closeSaving; }
    bool autoFold() const;
    bool notifications() const;
    const QString &name() const { return m_name; }
    int expiryChoice() const { return m_expiry; }
    void setExpiryChoice(int days);
    QString saveDirectory() const;

Q_SIGNALS:
    void changed();
    void shownChanged();
    // The dialog should close (a successful "保存", or the window folding away).
    void closeRequested();
    void closed();

private:
    QCoro::Task<> toggleSwitch(bool LocalStore::*setting, bool value, QString failure);

    QuillnestHomeState &m_home;
    bool m_shown = false;
    QString m_name;
    int m_expiry = 0;
};

} // namespace qn
