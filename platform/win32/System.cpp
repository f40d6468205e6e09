/*
 * Win32 helpers for threads, the UTC offset, standard error and the program's path; failures end
 * in false, 0, an empty string or silence instead of exceptions.
 */
#include "platform/System.h"
#include "platform/Application.h"

#include <windows.h>

namespace tb {

int CurrentThreadId() { return static_cast<int>(GetCurrentThreadId()); }

bool SetThreadPriorityOf(int threadId, TSystemPriority priority)
{
    static const int levels[] = {
        THREAD_PRIORITY_IDLE,         THREAD_PRIORITY_LOWEST,  THREAD_PRIORITY_BELOW_NORMAL, THREAD_PRIORITY_NORMAL,
        THREAD_PRIORITY_ABOVE_NORMAL, THREAD_PRIORITY_HIGHEST, THREAD_PRIORITY_TIME_CRITICAL};
    HANDLE thread = OpenThread(THREAD_SET_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(threadId));
    if (thread == nullptr)
        return false;
    // levels[] is indexed by the priority's numeric value, 0 for idle up to 6 for time-critical.
    const bool ok = ::SetThreadPriority(thread, levels[static_cast<int>(priority)]) != 0;
    CloseHandle(thread);
    return ok;
}

long LocalUtcOffset(std::time_t t)
{
    std::tm local{};
    if (localtime_s(&local, &t) != 0)
        return 0;
    // The local fields read back as if they were UTC differ from t by the offset: at UTC+2 they
    // are two hours ahead, giving 7200; west of UTC the result is negative.
    return static_cast<long>(_mkgmtime(&local) - t);
}

void WriteStandardError(const std::string &text)
{
    HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    if (err == nullptr || err == INVALID_HANDLE_VALUE) {
        OutputDebugStringA(text.c_str()); // a program without a console
        return;
    }
    size_t done = 0;
    while (done < text.size()) {
        DWORD n = 0;
        // WriteFile may write fewer bytes than asked, so the loop resumes after them; a failure or
        // a zero-byte write ends it so it cannot spin.
        if (!WriteFile(err, text.data() + done, static_cast<DWORD>(text.size() - done), &n, nullptr) || n == 0)
            break;
        done += n;
    }
}

std::string ProgramPath()
{
    wchar_t wide[MAX_PATH * 4];
    const DWORD n = GetModuleFileNameW(nullptr, wide, static_cast<DWORD>(std::size(wide)));
    // n equal to the buffer size means the path was cut off; an empty string is returned then.
    if (n == 0 || n >= std::size(wide))
        return {};
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
    std::string path(static_cast<size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide, static_cast<int>(n), path.data(), bytes, nullptr, nullptr);
    return path;
}

std::string ProgramName()
{
    const std::string path = ProgramPath();
    const auto slash = path.find_last_of("\\/");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace tb
