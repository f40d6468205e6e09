/*
 * Writes diagnostic lines at a level from 0 to 3. The level is read from TOLVABADGE_DEBUG on first
 * use, or set later by tb_set_log_level. Each line gets a header with the process id, the thread
 * id and the seconds since start-up, and its line breaks become spaces. The line goes to a handler
 * installed by the host, or to standard error when none is set.
 */
#include "platform/DebugLog.h"
#include "platform/System.h"
#include "tbplatform.h"

#include <atomic>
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

int ReadLevel()
{
    const char *value = std::getenv("TOLVABADGE_DEBUG");
    if (value == nullptr || *value == '\0' || std::strcmp(value, "0") == 0)
        return 0;
    // 1, 2, 3; anything else that is set means on (1), as it always did.
    if (value[1] == '\0' && value[0] >= '1' && value[0] <= '3')
        return value[0] - '0';
    return 1;
}

std::atomic<int> &Level()
{
    // The environment is read once, on the first call; only tb_set_log_level changes the level
    // afterwards.
    static std::atomic<int> level{ReadLevel()};
    return level;
}

struct Handler {
    std::mutex lock;
    void (*function)(int32_t, const char *, void *) = nullptr;
    void *user = nullptr;
};

Handler &TheHandler()
{
    static Handler *handler = new Handler; // outlives every static destructor that may log
    return *handler;
}

void Emit(int level, const std::string &text)
{
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - g_start).count();
    char head[64];
    std::snprintf(head, sizeof head, "tolvabadge[%d:%d] +%.3f: ", static_cast<int>(TB_GETPID()), CurrentThreadId(),
                  seconds);
    std::string line = head + text;
    // One event, one line: a text that spans lines stays on this one.
    for (char &c : line)
        if (c == '\n' || c == '\r')
            c = ' ';
    if (!LogToHandler(level, line))
        WriteStandardError(line + "\n");
}

} // namespace

int DebugLevel() { return Level().load(std::memory_order_relaxed); }

bool DebugEnabled() { return DebugLevel() > 0; }

bool LogToHandler(int level, const std::string &line)
{
    Handler &h = TheHandler();
    void (*function)(int32_t, const char *, void *);
    void *user;
    {
        // The handler is copied under the lock and called outside it, so a handler that logs or
        // installs a new handler does not deadlock on this mutex.
        std::lock_guard hold(h.lock);
        function = h.function;
        user = h.user;
    }
    if (function == nullptr)
        return false;
    function(level, line.c_str(), user);
    return true;
}

void DebugLogAt(int level, const std::string &text)
{
    if (DebugLevel() >= level)
        Emit(level, text);
}

void DebugLog(const std::string &text) { DebugLogAt(1, text); }

void DebugLogChange(const std::string &key, const std::string &text)
{
    if (!DebugEnabled())
        return;
    // At level 2 or higher every text is logged. At level 1 the last text of each key is
    // remembered and an unchanged text is dropped. For example, "open" logged twice under the same
    // key appears once. The map keeps one entry per distinct key.
    if (DebugLevel() < 2) {
        static std::mutex lock;
        static std::map<std::string, std::string> last;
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
    // Formatted text longer than 1023 characters is cut off.
    char buffer[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    DebugLog(buffer);
}

std::string MaskedBytes(const uint8_t *data, size_t count)
{
    // Digits become '#' and letters in runs of three or more become '*'. Shorter letter runs and
    // other printable bytes are kept, and everything else becomes \xHH. For example, "AB12xyzw\n"
    // gives "AB##****\x0A". A backslash is escaped too, so output cannot be mistaken for an
    // escape.
    auto letter = [](uint8_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    std::string out;
    for (size_t i = 0; i < count; ++i) {
        const uint8_t c = data[i];
        if (c >= '0' && c <= '9') {
            out += '#';
        } else if (letter(c)) {
            size_t begin = i, end = i;
            while (begin > 0 && letter(data[begin - 1]))
                --begin;
            while (end + 1 < count && letter(data[end + 1]))
                ++end;
            out += end - begin + 1 > 2 ? '*' : static_cast<char>(c);
        } else if (c >= 0x20 && c < 0x7f && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char hex[8];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        }
    }
    return out;
}

void DebugLogBytes(const std::string &what, const uint8_t *data, size_t count)
{
    if (DebugLevel() < 3 || data == nullptr)
        return;
    DebugLogAt(3, what + ": " + std::to_string(count) + " bytes: " + MaskedBytes(data, count));
}

} // namespace tb

#if !defined(_WIN32)
extern "C" void tb_set_log_handler(tb_log_handler handler, void *user)
{
    tb::Handler &h = tb::TheHandler();
    std::lock_guard hold(h.lock);
    h.function = handler;
    // Removing the handler also drops its user pointer.
    h.user = handler != nullptr ? user : nullptr;
}

extern "C" int32_t tb_set_log_level(int32_t level)
{
    // An out-of-range level is rejected with -1 and leaves the current level unchanged.
    if (level < 0 || level > 3)
        return -1;
    tb::Level().store(level);
    return 0;
}

extern "C" int32_t tb_get_log_level(void) { return tb::DebugLevel(); }
#endif
