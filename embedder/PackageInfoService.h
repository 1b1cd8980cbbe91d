#pragma once

#include <QString>

namespace qn::platform {

// The installed application package.
class PackageInfoService {
public:
    virtual ~PackageInfoService() = default;

    virtual QString version() const = 0; // e.g. "1.4.2"
};

} // namespace qn::platform
