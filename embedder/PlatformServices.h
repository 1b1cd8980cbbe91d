#pragma once

namespace qn::platform {

class WindowManager;
class DeviceInfoService;
class PackageInfoService;
class StandardFolders;
class FileChooser;

// What the host hands the application library at start. The host owns them; they live as long as the main
// window.
struct PlatformServices {
    WindowManager *windowManager = nullptr;
    DeviceInfoService *deviceInfo = nullptr;
    PackageInfoService *packageInfo = nullptr;
    StandardFolders *folders = nullptr;
    FileChooser *fileChooser = nullptr;
};

} // namespace qn::platform
