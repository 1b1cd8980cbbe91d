#pragma once

#include <QString>

// The system's reasons for a failure, in the Chinese a person reads. Logs keep the system's own words.
namespace qn::platform {

// An errno value: "是文件夹", "没有权限", …; a value without a text of its own reads "系统错误 <value>".
QString systemErrorText(int errnoValue);

// A reason the system or Qt gave only as text (QFile::errorString(), QProcess::errorString(), strerror): the
// known ones in Chinese, "execvp: <reason>" as its reason; any other text is returned as it is.
QString systemErrorText(const QString &text);

// A file that must be ours (a lock or state file) exists but belongs to another user.
QString fileOfAnotherUserText();

} // namespace qn::platform
