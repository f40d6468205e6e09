// The daemon's log on standard error: one line per reader start, failure, restore and per
// problem of the daemon; with TOLVABADGE_DEBUG=1 also connections, commands and events. Never
// card data.
#pragma once

#include <cstdarg>

namespace tb::service {

bool DebugLogging();
void Log(const char *format, ...) __attribute__((format(printf, 1, 2)));
// Logged only with TOLVABADGE_DEBUG=1.
void Debug(const char *format, ...) __attribute__((format(printf, 1, 2)));

} // namespace tb::service
