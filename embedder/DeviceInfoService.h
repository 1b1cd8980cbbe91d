#pragma once

#include <QString>

namespace qn::platform {

// This machine as the desktop describes it.
class DeviceInfoService {
public:
    virtual ~DeviceInfoService() = default;

    virtual QString computerName() const = 0; // the name the user gave the machine
    virtual QString model() const = 0;        // the hardware model
};

} // namespace qn::platform
