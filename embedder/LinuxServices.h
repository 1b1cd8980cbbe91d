#pragma once

#include "embedder/DeviceInfoService.h"
#include "embedder/PackageInfoService.h"
#include "embedder/StandardFolders.h"

namespace qn::platform {

// This machine on a Linux desktop: the pretty host name (hostnamectl keeps it in /etc/machine-info), else the
// host name; the DMI product name, else "Linux PC".
class LinuxDeviceInfo : public DeviceInfoService {
public:
    QString computerName() const override;
    QString model() const override;
};

// The version in a bundle's bundle.json, else the given fallback.
class LinuxPackageInfo : public PackageInfoService {
public:
    LinuxPackageInfo(QString bundlePath, QString fallbackVersion);
    QString version() const override;

private:
    QString m_bundlePath;
    QString m_fallbackVersion;
};

// XDG user folders (Downloads only when it exists and is not the home folder itself; Documents always, falling
// back to ~/Documents); the support folder is $XDG_DATA_HOME/com.mossgrid.quillnest.
class LinuxStandardFolders : public StandardFolders {
public:
    QString downloads() const override;
    QString documents() const override;
    QString applicationSupport() const override;
};

// The user asked the desktop for less motion: QUILLNEST_REDUCE_MOTION=1, or GNOME's animations switched off.
// Read once per process.
bool reduceMotion();

} // namespace qn::platform
