#pragma once

#include <QObject>
#include <QString>
#include <QtQml/qqmlregistration.h>

#include <qcoro/qcorotask.h>

#include <optional>

namespace qn {

// What the user picked in the close-choice dialog.
struct CloseChoiceResult {
    QString behavior; // "background" or "quit"
    bool remember = false;
};

// What a close request ends in.
enum class CloseAction { none, collapse, minimize, exitApp, destroyWindow };

struct ClosePlan {
    CloseAction action = CloseAction::none;
    std::optional<QString> remember; // the behaviour to store with setCloseBehavior first
    bool operator==(const ClosePlan &) const = default;
};

// How the close-choice dialog is shown, when it is.
struct CloseQuestion {
    bool canRemember = true;
    bool hasSideHandle = true;
    bool operator==(const CloseQuestion &) const = default;
};

// The home screen's answer (requestClose): asked with both flags on when the behaviour is "ask"; "background"
// folds to the handle unless already folded, "quit" ends the application.
std::optional<CloseQuestion> homeCloseQuestion(const QString &behavior);
ClosePlan homeClosePlan(const QString &behavior, bool folded, const std::optional<CloseChoiceResult> &choice);

// The root screen's answer before the home screen exists. `stored` is the store's behaviour, none when the store
// could not be opened (then the choice is asked without the checkbox and nothing is remembered); "background"
// minimises; "quit" goes through the home's exitApp when the home exists by then, else destroys the window.
std::optional<CloseQuestion> rootCloseQuestion(const std::optional<QString> &stored);
ClosePlan rootClosePlan(const std::optional<QString> &stored, bool homeExists,
                        const std::optional<CloseChoiceResult> &choice);

// Where the close-choice dialog shows: the root screen draws a dialog from it while `open` is set.
class CloseChoice : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the root state")

    Q_PROPERTY(bool open READ isOpen NOTIFY changed)
    Q_PROPERTY(bool canRemember READ canRemember NOTIFY changed)
    Q_PROPERTY(bool hasSideHandle READ hasSideHandle NOTIFY changed)

public:
    using QObject::QObject;
    ~CloseChoice() override; // a waiting question ends without a result

    bool isOpen() const { return m_open; }
    bool canRemember() const { return m_canRemember; }
    bool hasSideHandle() const { return m_hasSideHandle; }

    // The dialog's buttons: "background" or "quit" with the checkbox; dismiss for "取消" and any other way out.
    Q_INVOKABLE void answer(const QString &behavior, bool remember);
    Q_INVOKABLE void dismiss();

Q_SIGNALS:
    void changed();
    void finished(bool answered, const QString &behavior, bool remember);

private:
    friend QCoro::Task<std::optional<CloseChoiceResult>> showWindowCloseChoice(CloseChoice &, bool, bool);
    void finish(bool answered, const QString &behavior, bool remember);

    bool m_open = false;
    bool m_canRemember = true;
    bool m_hasSideHandle = true;
};

// Shows the close-choice dialog in the given place and completes with the user's pick, or none when cancelled
// (or when the place went away). A question already open is answered none first.
QCoro::Task<std::optional<CloseChoiceResult>> showWindowCloseChoice(CloseChoice &context, bool canRemember = true,
                                                                    bool hasSideHandle = true);

} // namespace qn
