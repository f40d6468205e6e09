// The diagnostic log: with TOLVABADGE_DEBUG set to anything but "" or "0" in the environment,
// the libraries write one line per event to standard error (ports opened or refused with the
// system's reason, ports and devices found and gone, start failures, protocol errors), as
// "tolvabadge[PID:TID] +SECONDS: text". Off, it costs one test of a flag read once.
#pragma once
#include <string>

namespace tb {

// Whether the log is on (the environment is read once, at the first call).
bool DebugEnabled();
// One line of the log (a newline is added), written in one go; nothing when the log is off.
void DebugLog(const std::string &text);
// The line, unless it is the one last written under key: for events that repeat on every timer
// tick while nothing changes (a lost port tried again, an adapter looked for).
void DebugLogChange(const std::string &key, const std::string &text);
// The same, printf-style; the text is not even formatted when the log is off.
void DebugLogF(const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

} // namespace tb
