/*
 * Reads the console program's keyboard input on Linux one byte at a time and lets its waits sleep
 * on the input, the thread's message queue and the stop signals together. Begin puts a terminal
 * into key mode (no line editing, no echo) and installs the signal handlers. A stop signal only
 * records itself in gSignal and writes a byte to a self-pipe, so a blocked poll in Fill or Wait
 * wakes and the caller can end the session in order. A fatal signal puts the terminal back and
 * ends the process. End undoes Begin, after which Reraise ends the process with the recorded stop
 * signal.
 */
#include "ProbeConsole.h"
#include "tbplatform.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iconv.h>
#include <langinfo.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace {

// Process-wide state shared with the signal handlers.
int gWakePipe[2] = {-1, -1};
// The first stop signal received, 0 while none; it is written by the handler, hence sig_atomic_t.
volatile std::sig_atomic_t gSignal = 0;
int gTermFd = -1;
termios gSavedTerm{};
// Set only while key mode is applied, so RestoreTerminal (also run from atexit and the fatal
// handler) writes the saved settings back at most once.
volatile std::sig_atomic_t gTermChanged = 0;

// Signals that end the session in order; signals that end the process at once.
const int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
const int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGPIPE};
// The previous dispositions, indexed like the signal arrays above, which End puts back.
struct sigaction gOldStop[sizeof kStopSignals / sizeof kStopSignals[0]];
struct sigaction gOldFatal[sizeof kFatalSignals / sizeof kFatalSignals[0]];
bool gFatalInstalled = false;

void RestoreTerminal()
{
    if (gTermChanged) {
        tcsetattr(gTermFd, TCSANOW, &gSavedTerm);
        gTermChanged = 0;
    }
}

extern "C" void OnStopSignal(int sig)
{
    // The write below may change errno under the code the signal interrupted.
    int saved = errno;
    // Only the first signal is kept: after SIGINT, a later SIGTERM does not change what Reraise
    // raises.
    if (!gSignal)
        gSignal = sig;
    char b = 1;
    // The pipe is non-blocking, so a full pipe makes this write fail instead of hanging the
    // handler, and the bytes already in it still wake the poll.
    if (gWakePipe[1] >= 0)
        (void)!write(gWakePipe[1], &b, 1);
    errno = saved;
}

extern "C" void OnFatalSignal(int sig)
{
    RestoreTerminal();
    // Back to the default action so the raised signal does not re-enter this handler.
    signal(sig, SIG_DFL);
    raise(sig); // delivered with the default action once this handler returns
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
    // Without a pipe both ends stay -1: Fill and Wait then poll without it, and a signal reaches
    // them only through EINTR.
    if (pipe2(gWakePipe, O_CLOEXEC | O_NONBLOCK) != 0)
        gWakePipe[0] = gWakePipe[1] = -1;

    struct sigaction sa {};
    sa.sa_handler = OnStopSignal;
    sigemptyset(&sa.sa_mask);
    for (std::size_t i = 0; i < sizeof kStopSignals / sizeof kStopSignals[0]; ++i) {
        sigaction(kStopSignals[i], nullptr, &gOldStop[i]);
        // A signal the program was started with ignored (nohup, background jobs) stays ignored.
        if (gOldStop[i].sa_handler != SIG_IGN)
            sigaction(kStopSignals[i], &sa, nullptr);
    }

    termios t{};
    // Pipes and files get no key mode: fTerminal stays false, so SetKeyMode does nothing for them.
    if (isatty(fFd) && tcgetattr(fFd, &t) == 0) {
        fTerminal = true;
        gTermFd = fFd;
        gSavedTerm = t;
        // Static, so the exit hook is registered once per process even across several Begin and
        // End pairs.
        static bool atExitRegistered = false;
        if (!atExitRegistered) {
            atExitRegistered = true;
            std::atexit(RestoreTerminal);
        }
        // Fatal signals only matter when there is a terminal to put back; otherwise leave them to
        // whatever else handles them (for instance a sanitizer's reports).
        struct sigaction fa {};
        fa.sa_handler = OnFatalSignal;
        sigemptyset(&fa.sa_mask);
        for (std::size_t i = 0; i < sizeof kFatalSignals / sizeof kFatalSignals[0]; ++i)
            sigaction(kFatalSignals[i], &fa, &gOldFatal[i]);
        gFatalInstalled = true;
        SetKeyMode(true);
    }
}

void TProbeConsole::End()
{
    if (!fBegun)
        return;
    fBegun = false;
    // The stop handlers are put back before the pipe is closed, and each end is set to -1, which
    // OnStopSignal checks before writing.
    RestoreTerminal();
    fTerminal = false;
    if (gFatalInstalled) {
        for (std::size_t i = 0; i < sizeof kFatalSignals / sizeof kFatalSignals[0]; ++i)
            sigaction(kFatalSignals[i], &gOldFatal[i], nullptr);
        gFatalInstalled = false;
    }
    for (std::size_t i = 0; i < sizeof kStopSignals / sizeof kStopSignals[0]; ++i)
        sigaction(kStopSignals[i], &gOldStop[i], nullptr);
    for (int &fd : gWakePipe) {
        if (fd >= 0)
            close(fd);
        fd = -1;
    }
}

void TProbeConsole::SetKeyMode(bool keys)
{
    if (!fTerminal)
        return;
    if (keys) {
        // Built from the saved settings each time, so repeated calls do not pile up changes; VMIN
        // 1 with VTIME 0 makes read return as soon as one byte arrives.
        termios t = gSavedTerm;
        t.c_lflag &= ~(ICANON | ECHO);
        t.c_cc[VMIN] = 1;
        t.c_cc[VTIME] = 0;
        // The flag is set before the change, so a fatal signal in between still restores the
        // terminal.
        gTermChanged = 1;
        tcsetattr(fFd, TCSANOW, &t);
    } else {
        RestoreTerminal();
    }
}

void TProbeConsole::AnswerMode() { SetKeyMode(false); }

int TProbeConsole::Signalled() const { return gSignal; }

// Run after End: it sets the default action explicitly, so the process ends as killed by that
// signal (for Ctrl-C, SIGINT) instead of returning an exit code.
void TProbeConsole::Reraise() const
{
    int sig = gSignal;
    if (sig == 0)
        return;
    signal(sig, SIG_DFL);
    raise(sig);
}

// fPending is a one-byte look-ahead that keeps Byte coming until it is consumed; End stays once
// fEof is set.
TProbeConsole::TFill TProbeConsole::Fill(bool block)
{
    if (fPending >= 0)
        return TFill::Byte;
    if (fEof)
        return TFill::End;
    for (;;) {
        if (gSignal)
            return TFill::Interrupted;
        pollfd p[2] = {{fFd, POLLIN, 0}, {gWakePipe[0], POLLIN, 0}};
        int n = poll(p, gWakePipe[0] >= 0 ? 2 : 1, block ? -1 : 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            fEof = true;
            return TFill::End;
        }
        if (gSignal)
            return TFill::Interrupted;
        // POLLHUP or POLLERR also make revents non-zero; the read then returns 0 or fails and
        // takes the end-of-file path.
        if (p[0].revents == 0) {
            if (!block)
                return TFill::None;
            continue;
        }
        unsigned char c;
        ssize_t r = read(fFd, &c, 1);
        if (r == 1) {
            fPending = c;
            return TFill::Byte;
        }
        if (r < 0 && (errno == EINTR || errno == EAGAIN)) {
            if (!block)
                return TFill::None;
            continue;
        }
        // End of file, a hung-up terminal or an unreadable descriptor: no more input.
        fEof = true;
        return TFill::End;
    }
}

void TProbeConsole::Wait()
{
    const int queueFd = MsgQueueFd();
    if (fPending >= 0 || gSignal)
        return;
    pollfd p[3];
    nfds_t n = 0;
    p[n++] = {queueFd, POLLIN, 0};
    if (gWakePipe[0] >= 0)
        p[n++] = {gWakePipe[0], POLLIN, 0};
    // After the end of input the descriptor is left out, since a hung-up input would make every
    // poll return at once.
    if (!fEof)
        p[n++] = {fFd, POLLIN, 0};
    poll(p, n, -1); // EINTR: the caller looks at the signal flag and waits again
}

// Converts CP1252 text into the terminal's codeset: in UTF-8, for instance, 'é' (one byte, 0xE9)
// becomes two bytes.
std::string TerminalText(const char *cp1252)
{
    std::string text(cp1252);
    bool plain = true;
    for (unsigned char c : text)
        plain = plain && c < 0x80;
    const char *codeset = nl_langinfo(CODESET);
    // Pure ASCII, an unknown codeset, plain ASCII or CP1252 itself need no conversion.
    if (plain || codeset == nullptr || *codeset == '\0' || std::strcmp(codeset, "ANSI_X3.4-1968") == 0 ||
        std::strcmp(codeset, "CP1252") == 0)
        return text;
    iconv_t cd = iconv_open(codeset, "CP1252");
    if (cd == reinterpret_cast<iconv_t>(-1))
        return text;
    // Room for four output bytes per input byte, plus four.
    std::string out(text.size() * 4 + 4, '\0');
    char *in = text.data();
    size_t inLeft = text.size();
    char *to = out.data();
    size_t outLeft = out.size();
    const size_t done = iconv(cd, &in, &inLeft, &to, &outLeft);
    iconv_close(cd);
    if (done == static_cast<size_t>(-1))
        return text; // a character the set cannot hold: the text as it was
    // Keeps only what iconv wrote: one input 'é' gives a buffer of 8 bytes, outLeft 6, so a size
    // of 2.
    out.resize(out.size() - outLeft);
    return out;
}
