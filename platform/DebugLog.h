// The diagnostic log. Its level comes from TOLVABADGE_DEBUG (read once; SetLogLevel of
// tbplatform.h changes it): 0 off; 1 one line per event (ports opened or refused with the system's
// reason, ports and devices found and gone, start failures, protocol errors), events that repeat
// on every timer tick told once per change; 2 those repetitions too; 3 the bytes on the lines as
// well, with card data masked. Lines go to standard error as "tolvabadge[PID:TID] +SECONDS: text",
// or to the host's log handler (tb_set_log_handler) when one is set, which then also takes the
// message boxes (level 0). Off, a call costs one test of a number.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace tb {

// The log's level, 0 (off) to 3.
int DebugLevel();
// Whether the log is on (level 1 or more).
bool DebugEnabled();
// One line of the log at level 1 (a newline is added), written in one go; nothing when off.
void DebugLog(const std::string &text);
// The same at a level of its own: written when the log's level is at least level.
void DebugLogAt(int level, const std::string &text);
// The line, unless it is the one last written under key (level 1; from level 2 every time): for
// events that repeat on every timer tick while nothing changes (a lost port tried again, an
// adapter looked for).
void DebugLogChange(const std::string &key, const std::string &text);
// The same, printf-style; the text is not even formatted when the log is off.
void DebugLogF(const char *format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;
// Level 3: bytes sent or received on a line, as "what: N bytes: ..." with every digit shown as '#'
// and the letters of runs of more than two as '*', so that card data never shows (control bytes
// and short commands stay readable).
void DebugLogBytes(const std::string &what, const uint8_t *data, size_t count);
// The masked form of DebugLogBytes, for tests.
std::string MaskedBytes(const uint8_t *data, size_t count);

// Hands a line to the host's log handler at level (0 a message box); false when none is set.
bool LogToHandler(int level, const std::string &line);

} // namespace tb
