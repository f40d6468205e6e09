#include "Log.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tb::service {

namespace {

void Write(const char *format, va_list ap)
{
    char line[1024];
    std::vsnprintf(line, sizeof line, format, ap);
    // One write per line, so that lines of concurrent writers (the library's debug log) do not mix.
    std::fprintf(stderr, "tolvabadged: %s\n", line);
}

} // namespace

bool DebugLogging()
{
    static const bool on = [] {
        const char *v = std::getenv("TOLVABADGE_DEBUG");
        return v && *v && std::strcmp(v, "0") != 0;
    }();
    return on;
}

void Log(const char *format, ...)
{
    va_list ap;
    va_start(ap, format);
    Write(format, ap);
    va_end(ap);
}

void Debug(const char *format, ...)
{
    if (!DebugLogging())
        return;
    va_list ap;
    va_start(ap, format);
    Write(format, ap);
    va_end(ap);
}

} // namespace tb::service
