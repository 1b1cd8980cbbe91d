#pragma once

#include <QString>

namespace qn {

// What the desktop tells about this machine.
struct DeviceInfo {
    QString computerName; // the pretty host name, else the host name
    QString model;        // the hardware model, else "Linux PC"
};
DeviceInfo deviceInfo();

// Standard folders; empty when the system has none.
QString downloadsFolder();
QString documentsFolder();
// $XDG_DATA_HOME/com.mossgrid.quillnest (the app's support folder).
QString supportFolder();

} // namespace qn
