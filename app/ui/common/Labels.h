#pragma once

#include "core/Clock.h"
#include "core/models/ChatMessage.h"

#include <QString>
#include <Qt>

namespace qn {

// "3/7 09:05": month/day and a 24-hour time, in local time.
QString timeLabel(Instant moment);

// What a file card says about a message's state, e.g. "42% · 传输中" or "等待你接收".
QString stateLabel(const ChatMessage &message);

// A byte count as people read it: "1023 B", "1.0 KB", "1.0 MB", "1.00 GB".
QString bytes(qint64 count);

// The fraction of a download done, 0..1; 0 for an empty message.
double progressOf(const ChatMessage &message);

// The composer sends on a key press of the main Enter key, without Shift, unless it repeats or an input method
// is composing. Every other key (Shift+Enter, the keypad's Enter) goes on to the field.
bool sendsOnKey(int key, Qt::KeyboardModifiers modifiers, bool autoRepeat, bool composing);

} // namespace qn
