#include "platform/Application.h"
#include "platform/Exceptions.h"

#include <cerrno>
#include <mutex>
#include <unistd.h>

namespace tb {

namespace {

struct AppState {
    std::mutex mutex;
    ExceptionHook hook;
    std::function<void(const std::string &)> sink;
};

AppState &State()
{
    static AppState *state = new AppState; // outlives every static destructor that may report
    return *state;
}

} // namespace

std::string ProgramPath()
{
    char buf[4096];
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

std::string ProgramName() { return program_invocation_short_name; }

void SetApplicationExceptionHook(ExceptionHook hook)
{
    std::lock_guard lock(State().mutex);
    State().hook = std::move(hook);
}

void HandleApplicationException(void *sender, std::exception_ptr error)
{
    ExceptionHook hook;
    {
        std::lock_guard lock(State().mutex);
        hook = State().hook;
    }
    try {
        if (hook)
            hook(sender, error);
        else
            ShowMessageBox(ProgramName(), ExceptionMessage(error));
    } catch (...) {
        // An exception hook must not throw; whatever it raised is dropped.
    }
}

void SetMessageBoxSink(std::function<void(const std::string &)> sink)
{
    std::lock_guard lock(State().mutex);
    State().sink = std::move(sink);
}

void ShowMessageBox(const std::string &caption, const std::string &text)
{
    std::string line = caption + ": " + text;
    // One box, one line.
    for (char &c : line)
        if (c == '\n' || c == '\r')
            c = ' ';
    std::function<void(const std::string &)> sink;
    {
        std::lock_guard lock(State().mutex);
        sink = State().sink;
    }
    if (sink) {
        sink(line);
        return;
    }
    line += '\n';
    size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
}

} // namespace tb
