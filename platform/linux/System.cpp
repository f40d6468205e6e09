/*
 * Linux implementations of thread id, thread priority as a nice value, local UTC offset, full
 * writes to standard error and the program's path and name.
 */
#include "platform/System.h"
#include "platform/Application.h"

#include <cerrno>
#include <sys/resource.h>
#include <unistd.h>

namespace tb {

int CurrentThreadId() { return static_cast<int>(::gettid()); }

namespace {
int NiceOf(TSystemPriority p)
{
    switch (p) {
    case TSystemPriority::Idle: return 19;
    case TSystemPriority::Lowest: return 10;
    case TSystemPriority::Lower: return 5;
    case TSystemPriority::Normal: return 0;
    case TSystemPriority::Higher: return -5;
    case TSystemPriority::Highest: return -10;
    case TSystemPriority::TimeCritical: return -20;
    }
    // Values outside the enumeration get nice 0.
    return 0;
}
} // namespace

bool SetThreadPriorityOf(int threadId, TSystemPriority priority)
{
    // On Linux, setpriority with PRIO_PROCESS and a thread id changes only that thread's nice
    // value.
    return ::setpriority(PRIO_PROCESS, static_cast<id_t>(threadId), NiceOf(priority)) == 0;
}

long LocalUtcOffset(std::time_t t)
{
    std::tm local{};
    localtime_r(&t, &local);
    return local.tm_gmtoff;
}

void WriteStandardError(const std::string &line)
{
    size_t done = 0;
    // Retries after EINTR and continues after partial writes. Stops on any other error or a
    // zero-byte write.
    while (done < line.size()) {
        const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
}

std::string ProgramPath()
{
    char buf[4096];
    // readlink does not add a terminator, so the returned length builds the string. Failure gives
    // an empty string.
    const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

std::string ProgramName() { return program_invocation_short_name; }

} // namespace tb
