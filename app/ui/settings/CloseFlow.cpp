/*
 * Settles what a close request leads to, asking the user when the stored behaviour is "ask". A
 * question function tells whether to ask and with which flags; showWindowCloseChoice opens the
 * dialog through a CloseChoice and waits; the matching plan function turns the stored value or the
 * pick into an action and perhaps a value to store. The home and root pairs share the same
 * resolving step. A waiting task resumes on the finished signal, which comes from an answer, a
 * dismissal or the CloseChoice's destruction.
 */
#include "ui/settings/CloseFlow.h"

#include <qcoro/qcorosignal.h>

namespace qn {

namespace {

const QString ask = QStringLiteral("ask");
const QString background = QStringLiteral("background");
const QString quit = QStringLiteral("quit");

// The behaviour to act on: the stored one, or the dialog's pick when it asks; none when cancelled.
std::optional<QString> chosen(const QString &behavior, const std::optional<CloseChoiceResult> &choice) {
    if (behavior != ask) return behavior;
    // A pick that is neither of the two known behaviours counts as cancelled, just like no pick.
    if (!choice || (choice->behavior != background && choice->behavior != quit)) return std::nullopt;
    return choice->behavior;
}

// One question's end, kept on the asking task's frame: the place the dialog shows in may be gone when it resumes.
class ChoiceWait : public QObject {
    Q_OBJECT

public:
    bool finished = false;
    std::optional<CloseChoiceResult> result;

    void take(bool answered, const QString &behavior, bool remember) {
        // Only the first end counts, so a later question in the same place cannot overwrite this
        // result before the task reads it.
        if (finished) return;
        finished = true;
        if (answered) result = CloseChoiceResult{behavior, remember};
        Q_EMIT ended();
    }

Q_SIGNALS:
    void ended();
};

} // namespace

std::optional<CloseQuestion> homeCloseQuestion(const QString &behavior) {
    if (behavior != ask) return std::nullopt;
    return CloseQuestion{true, true};
}

ClosePlan homeClosePlan(const QString &behavior, bool folded, const std::optional<CloseChoiceResult> &choice) {
    const std::optional<QString> act = chosen(behavior, choice);
    if (!act) return {};
    ClosePlan plan;
    // With "ask", chosen gives a value only when choice is set, so it can be dereferenced. The
    // pick is remembered even when already folded and the action stays none.
    if (behavior == ask && choice->remember) plan.remember = *act;
    if (*act == quit)
        plan.action = CloseAction::exitApp;
    else if (*act == background && !folded)
        plan.action = CloseAction::collapse;
    return plan;
}

std::optional<CloseQuestion> rootCloseQuestion(const std::optional<QString> &stored) {
    if (stored.value_or(ask) != ask) return std::nullopt;
    return CloseQuestion{stored.has_value(), false};
}

ClosePlan rootClosePlan(const std::optional<QString> &stored, bool homeExists,
                        const std::optional<CloseChoiceResult> &choice) {
    const QString behavior = stored.value_or(ask);
    const std::optional<QString> act = chosen(behavior, choice);
    if (!act) return {};
    ClosePlan plan;
    if (behavior == ask && choice->remember && stored) plan.remember = *act;
    if (*act == quit)
        plan.action = homeExists ? CloseAction::exitApp : CloseAction::destroyWindow;
    else if (*act == background)
        plan.action = CloseAction::minimize;
    return plan;
}

CloseChoice::~CloseChoice() {
    if (m_open) Q_EMIT finished(false, {}, false);
}

void CloseChoice::answer(const QString &behavior, bool remember) {
    if (m_open) finish(true, behavior, m_canRemember && remember);
}

void CloseChoice::dismiss() {
    if (m_open) finish(false, {}, false);
}

void CloseChoice::finish(bool answered, const QString &behavior, bool remember) {
    // Cleared before the signals, so a slot that calls answer or dismiss again finds the question
    // closed.
    m_open = false;
    Q_EMIT changed();
    Q_EMIT finished(answered, behavior, remember);
}

QCoro::Task<std::optional<CloseChoiceResult>> showWindowCloseChoice(CloseChoice &context, bool canRemember,
                                                                    bool hasSideHandle) {
    // Comes before the new wait is connected; otherwise the old question's cancellation would end
    // the new one.
    context.dismiss();
    context.m_canRemember = canRemember;
    context.m_hasSideHandle = hasSideHandle;
    ChoiceWait wait;
    QObject::connect(&context, &CloseChoice::finished, &wait, &ChoiceWait::take);
    context.m_open = true;
    Q_EMIT context.changed();
    // A slot on changed may have answered already. Then ended has been emitted, and waiting for it
    // now would never finish.
    if (!wait.finished) co_await qCoro(&wait, &ChoiceWait::ended);
    co_return wait.result;
}

} // namespace qn

#include "CloseFlow.moc"
