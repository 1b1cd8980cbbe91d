#pragma once

#include "core/UserError.h"

namespace qn::http {

// The texts of the errors this module throws (as qn::UserError).
inline constexpr char kTimeoutText[] = "连接超时";
inline constexpr char kPinMismatchText[] = "设备证书不匹配";
inline constexpr char kUntrustedText[] = "服务器证书不受信任";
inline constexpr char kBrokenText[] = "请求无效或连接已中断";
inline constexpr char kRefusedText[] = "对方拒绝连接：该端口上没有程序在接收";
inline constexpr char kUnreachableText[] = "网络不可达：无法到达对方的地址";
inline constexpr char kTooLargeText[] = "消息过大";

// A file to be sent is missing or not what was expected; nothing of the answer was sent.
class FileUnavailable : public UserError {
public:
    FileUnavailable() : UserError(kBrokenText) {}
};

} // namespace qn::http
