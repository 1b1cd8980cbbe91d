/*
 * Answers each question about the machine and its folders through a temporary Linux service
 * object, so no result is cached between calls.
 */
#include "Platform.h"

#include "embedder/LinuxServices.h"

namespace qn {

DeviceInfo deviceInfo() {
    const platform::LinuxDeviceInfo info;
    return {info.computerName(), info.model()};
}

QString downloadsFolder() { return platform::LinuxStandardFolders().downloads(); }
QString documentsFolder() { return platform::LinuxStandardFolders().documents(); }
QString supportFolder() { return platform::LinuxStandardFolders().applicationSupport(); }

} // namespace qn
