#pragma once

#include <QString>

namespace qn::platform {

// The user's standard folders, as absolute paths; empty when the system has no such folder.
class StandardFolders {
public:
    virtual ~StandardFolders() = default;

    virtual QString downloads() const = 0;
    virtual QString documents() const = 0;
    virtual QString applicationSupport() const = 0; // this application's own data folder
};

} // namespace qn::platform
