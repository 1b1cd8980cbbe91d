#pragma once

#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <qcoro/qcorotask.h>

namespace qn {

class QuillnestHomeState;

// Reaching a device without discovery: this device's addresses to read out, and adding another one by the
// address it shows. Finding asks the address who answers there; adding pairs with it as discovery would.
class DirectConnect : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the home state")

    Q_PROPERTY(QStringList addresses READ addresses NOTIFY changed) // "host:port" of this device
    Q_PROPERTY(QString deviceNumber READ deviceNumber NOTIFY changed)
    Q_PROPERTY(bool busy READ isBusy NOTIFY changed)
    Q_PROPERTY(QString error READ error NOTIFY changed) // "" when there is nothing to say
    Q_PROPERTY(QString note READ note NOTIFY changed)   // what the last search found out, when it is no failure
    Q_PROPERTY(bool found READ isFound NOTIFY changed)   // a device answered the last search
    Q_PROPERTY(QString foundName READ foundName NOTIFY changed)
    Q_PROPERTY(QString foundModel READ foundModel NOTIFY changed)
    Q_PROPERTY(QString foundNumber READ foundNumber NOTIFY changed)
    // The network diagnostics: [{level: "good" | "note" | "problem", text}], the first line the verdict.
    Q_PROPERTY(QVariantList diagnosis READ diagnosis NOTIFY changed)

public:
    explicit DirectConnect(QuillnestHomeState &home);

    // Host and port from what the user typed: "192.168.1.20:41234", "[fd00::5]:41234" or "name.local:41234".
    struct Address {
        QString host;
        int port = 0;
    };
    static std::optional<Address> parse(const QString &text);

    QStringList addresses() const { return m_addresses; }
    QString deviceNumber() const;
    bool isBusy() const { return m_busy; }
    QString error() const { return m_error; }
    QString note() const { return m_note; }
    bool isFound() const { return !m_foundId.isEmpty(); }
    QString foundName() const { return m_foundName; }
    QString foundModel() const { return m_foundModel; }
    QString foundNumber() const;
    QVariantList diagnosis() const { return m_diagnosis; }

    // Reads this device's addresses again (the panel opens).
    Q_INVOKABLE void refresh();
    // Forgets the last search (the dialog opens).
    Q_INVOKABLE void reset();
    Q_INVOKABLE void copy(const QString &text);
    // Asks the typed address who it is.
    Q_INVOKABLE void find(const QString &text);
    // Pairs with the device found; true once it is a friend (the dialog closes).
    Q_INVOKABLE void add();
    // Reads the network's state again (the diagnostics open, or the user asks again).
    Q_INVOKABLE void diagnose();
    // The diagnostics as plain text, one line each, for a message to whoever helps.
    Q_INVOKABLE void copyDiagnosis();

    QCoro::Task<> findTask(QString text);
    QCoro::Task<> addTask();

Q_SIGNALS:
    void changed();
    void added(); // the device found is a friend now

private:
    void setError(const QString &text);
    void show(const QString &peerId); // the friend's conversation

    QuillnestHomeState &m_home;
    QStringList m_addresses;
    bool m_busy = false;
    QString m_error;
    QString m_note;
    QString m_foundId, m_foundName, m_foundModel, m_foundHost;
    int m_foundPort = 0;
    QVariantList m_diagnosis;
};

} // namespace qn
