#include "platform/DebugLog.h"
#include "platform/System.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#if defined(_WIN32)
#include <process.h>
#define TB_GETPID _getpid
#else
#include <unistd.h>
#define TB_GETPID ::getpid
#endif

namespace tb {

namespace {

const auto g_start = std::chrono::steady_clock::now();

bool ReadSwitch()
{
    const char *value = std::getenv("TOLVABADGE_DEBUG");
    return value != nullptr && *value != '\0' && std::strcmp(value, "0") != 0;
}

} // namespace

bool DebugEnabled()
{
    static const bool enabled = ReadSwitch();
    return enabled;
}

void DebugLog(const std::string &text)
{
    if (!DebugEnabled())
        return;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - g_start).count();
    char head[64];
    std::snprintf(head, sizeof head, "tolvabadge[%d:%d] +%.3f: ", static_cast<int>(TB_GETPID()), CurrentThreadId(),
                  seconds);
    std::string line = head + text;
    // One event, one line: a text that spans lines stays on this one.
    for (char &c : line)
        if (c == '\n' || c == '\r')
            c = ' ';
    WriteStandardError(line + "\n");
}

void DebugLogChange(const std::string &key, const std::string &text)
{
    if (!DebugEnabled())
        return;
    static std::mutex lock;
    static std::map<std::string, std::string> last;
    {
        std::lock_guard hold(lock);
        const auto [it, first] = last.try_emplace(key, text);
        if (!first && it->second == text)
            return;
        it->second = text;
    }
    DebugLog(text);
}

void DebugLogF(const char *format, ...)
{
    if (!DebugEnabled())
        return;
    char buffer[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    DebugLog(buffer);
}

} // namespace tb
