#include "platform/Application.h"
#include "platform/DebugLog.h"
#include "platform/Exceptions.h"
#include "platform/System.h"

#include <mutex>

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
    if (LogToHandler(0, line)) // a host's log handler takes the boxes instead of standard error
        return;
    line += '\n';
    WriteStandardError(line);
}

} // namespace tb
