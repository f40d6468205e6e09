// The console program's input on Windows: a thread reads standard input a byte at a time (a console
// in key mode, a pipe or a file alike) and queues the bytes; the waits sleep on that queue's event,
// the console's control event and, in Wait, the thread's message queue.
#include "ProbeConsole.h"
#include "tbplatform.h"

#include <deque>
#include <mutex>
#include <thread>

namespace {

// Process-wide state shared with the reading thread and the console's control handler.
struct InputState {
    std::mutex mutex;
    std::deque<unsigned char> bytes;
    bool ended = false;
    HANDLE available = CreateEventW(nullptr, TRUE, FALSE, nullptr); // set while bytes wait or input ended
    HANDLE wake = CreateEventW(nullptr, TRUE, FALSE, nullptr);      // set once a control event came
    bool reading = false;
};

InputState &Input()
{
    static InputState *state = new InputState; // the reading thread may outlive main
    return *state;
}

volatile LONG gSignal = 0;
HANDLE gConsole = nullptr;
DWORD gSavedMode = 0;
bool gModeChanged = false;

void RestoreConsole()
{
    if (gModeChanged) {
        SetConsoleMode(gConsole, gSavedMode);
        gModeChanged = false;
    }
}

BOOL WINAPI OnControl(DWORD type)
{
    const LONG sig = type == CTRL_C_EVENT ? SIGINT : type == CTRL_BREAK_EVENT ? SIGBREAK : SIGTERM;
    InterlockedCompareExchange(&gSignal, sig, 0);
    SetEvent(Input().wake);
    return TRUE;
}

void ReadInput(HANDLE in)
{
    InputState &st = Input();
    for (;;) {
        unsigned char c = 0;
        DWORD n = 0;
        const bool ok = ReadFile(in, &c, 1, &n, nullptr) != 0;
        std::lock_guard lock(st.mutex);
        if (!ok || n == 0) {
            // End of file, a broken pipe or an unreadable handle: no more input. (A console gives
            // 0 bytes for an empty line, which is not an end; Ctrl-Z at a line start is.)
            if (ok && gConsole != nullptr && c == 0)
                continue;
            st.ended = true;
            SetEvent(st.available);
            return;
        }
        st.bytes.push_back(c);
        SetEvent(st.available);
    }
}

} // namespace

TProbeConsole::TProbeConsole(int fd) : fFd(fd) {}

TProbeConsole::~TProbeConsole() { End(); }

void TProbeConsole::Begin()
{
    if (fBegun)
        return;
    fBegun = true;
    gSignal = 0;
    SetConsoleCtrlHandler(OnControl, TRUE);
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    if (in != nullptr && in != INVALID_HANDLE_VALUE && GetConsoleMode(in, &mode)) {
        fTerminal = true;
        gConsole = in;
        gSavedMode = mode;
        SetKeyMode(true);
    }
    InputState &st = Input();
    if (!st.reading && in != nullptr && in != INVALID_HANDLE_VALUE) {
        st.reading = true;
        std::thread(ReadInput, in).detach();
    } else if (in == nullptr || in == INVALID_HANDLE_VALUE) {
        std::lock_guard lock(st.mutex);
        st.ended = true;
        SetEvent(st.available);
    }
}

void TProbeConsole::End()
{
    if (!fBegun)
        return;
    fBegun = false;
    RestoreConsole();
    fTerminal = false;
    SetConsoleCtrlHandler(OnControl, FALSE);
}

void TProbeConsole::SetKeyMode(bool keys)
{
    if (!fTerminal)
        return;
    if (keys) {
        gModeChanged = true;
        SetConsoleMode(gConsole, gSavedMode & ~static_cast<DWORD>(ENABLE_LINE_INPUT | ENABLE_ECHO_INPUT));
    } else {
        RestoreConsole();
    }
}

void TProbeConsole::AnswerMode() { SetKeyMode(false); }

int TProbeConsole::Signalled() const { return static_cast<int>(gSignal); }

void TProbeConsole::Reraise() const
{
    if (gSignal != 0)
        ExitProcess(STATUS_CONTROL_C_EXIT); // what the control event does by default
}

TProbeConsole::TFill TProbeConsole::Fill(bool block)
{
    if (fPending >= 0)
        return TFill::Byte;
    if (fEof)
        return TFill::End;
    InputState &st = Input();
    for (;;) {
        if (gSignal)
            return TFill::Interrupted;
        {
            std::lock_guard lock(st.mutex);
            if (!st.bytes.empty()) {
                fPending = st.bytes.front();
                st.bytes.pop_front();
                if (st.bytes.empty() && !st.ended)
                    ResetEvent(st.available);
                return TFill::Byte;
            }
            if (st.ended) {
                fEof = true;
                return TFill::End;
            }
        }
        if (!block)
            return TFill::None;
        const HANDLE handles[2] = {st.available, st.wake};
        WaitForMultipleObjects(2, handles, FALSE, INFINITE);
    }
}

void TProbeConsole::Wait()
{
    if (fPending >= 0 || gSignal)
        return;
    InputState &st = Input();
    HANDLE handles[2] = {st.wake, st.available};
    const DWORD count = fEof ? 1 : 2;
    MsgWaitForMultipleObjectsEx(count, handles, INFINITE, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
}

// A Windows console of a Western European system uses code page 1252 for programs that write bytes.
std::string TerminalText(const char *cp1252) { return cp1252; }
