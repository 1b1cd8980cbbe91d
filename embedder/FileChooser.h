#pragma once

// Header-only: whoever includes this links QCoro.

#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <optional>

namespace qn::platform {

// The desktop's file and folder choosers. Each call opens one chooser and completes when the user closes it.
class FileChooser {
public:
    virtual ~FileChooser() = default;

    // Several existing files of any type; empty when cancelled.
    virtual QCoro::Task<QStringList> chooseFiles(QString confirmLabel) = 0;
    // One folder; none when cancelled.
    virtual QCoro::Task<std::optional<QString>> chooseFolder(QString confirmLabel) = 0;
};

} // namespace qn::platform
