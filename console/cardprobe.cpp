// cardprobe MODEL [COM]: starts one reader through the library's exported interface, prints
// every notification and takes commands from the keyboard. Without arguments it lists the
// models, the serial ports and the USB-serial adapter's port.
#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <string>

#include "ProbeCommands.h"
#include "ProbeConsole.h"
#include "TolvaBadge.h"
#include "tbplatform.h"

#ifndef TB_VERSION_TEXT
#define TB_VERSION_TEXT "unknown"
#endif

namespace {

// Runs the message loop until Q, WM_QUIT or a termination signal. The keyboard is looked at
// after each dispatched message, and also whenever the thread sleeps: one poll waits for the
// message queue, the keyboard and the signals together.
void CommandLoop(int32_t handle, TProbeConsole &console)
{
    for (;;) {
        MSG msg;
        bool dispatched = PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE);
        if (dispatched) {
            if (msg.message == WM_QUIT)
                return;
            TranslateMessage(&msg);
            DispatchMessageA(&msg); // notifications reach ProbeCallBack here
        }
        if (console.Signalled())
            return;
        bool keyed = false;
        if (console.KeyPressed()) {
            keyed = true;
            if (ProbeKey(console.ReadKey(), handle, console))
                return;
            if (console.Signalled())
                return;
        }
        if (!dispatched && !keyed)
            console.Wait();
    }
}

// Why the start failed, on standard error below the program's own line (Linux: the platform
// library keeps the reason of the thread's last failed start).
void PrintStartFailure(const char *model, const std::string &port)
{
#if !defined(_WIN32)
    char reason[512];
    int32_t size = sizeof reason, systemError = 0;
    if (GetLastStartError(reason, &size, &systemError) != 0 || reason[0] == '\0')
        return;
    std::fprintf(stderr, "cardprobe: %s on '%s': %s\n", model, port.c_str(), reason);
    // Serial ports belong to the group dialout, the USB reader's hidraw node to plugdev.
    const bool hid = std::strcmp(model, "LSU-20") == 0;
    if (systemError == EACCES || systemError == EPERM)
        std::fprintf(stderr,
                     "cardprobe: no read and write access to the %s: join the group %s (sudo adduser $USER %s, "
                     "then log in again), see the README's troubleshooting (permissions)\n",
                     hid ? "USB reader's hidraw device" : "serial port's device", hid ? "plugdev" : "dialout",
                     hid ? "plugdev" : "dialout");
    else if (systemError == EBUSY)
        std::fputs("cardprobe: another program holds the port\n", stderr);
#else
    (void)model;
    (void)port;
#endif
}

} // namespace

int main(int argc, char **argv)
{
    // The terminal's character set, for the texts with accented letters.
    std::setlocale(LC_CTYPE, "");
    // --exit-code: a reader that does not start ends the program with 1 (scripts), where the
    // program otherwise exits with 0 as it always did.
    bool exitCode = false;
    if (argc >= 2 && std::strcmp(argv[1], "--exit-code") == 0) {
        exitCode = true;
        --argc;
        ++argv;
        argv[0] = argv[-1];
    }
    if (argc < 2) {
        PrintUsage();
        return -1;
    }
    // No model name starts with a dash: these are options.
    if (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
        PrintHelp();
        return 0;
    }
    if (std::strcmp(argv[1], "--list") == 0)
        return PrintPortList();
    if (std::strcmp(argv[1], "--version") == 0) {
        std::printf("cardprobe %s (library version %d)\n", TB_VERSION_TEXT, TBGetVersion());
        return 0;
    }

    TProbeConsole console;
    console.Begin();

    if (TBInitialize() < 0) {
        std::fputs("Errore in inizializzazione libreria!\n", stdout);
        std::fflush(stdout);
        console.WaitChar();
        console.End();
        console.Reraise();
        return -1;
    }

    // A port named on the command line goes to the library whole: device paths are often longer
    // than a COM name, and a cut name would open some other port.
    std::string port;
    if (argc > 2)
        port = argv[2];
    else
        port = QueryText(TBUSBCOMPort, 10);

    int32_t handle = TBStartCallBack(argv[1], port.c_str(), ProbeCallBack, 0);
    if (handle <= 0) {
        std::fputs("Errore in inizializzazione lettore\n", stdout);
        std::fflush(stdout);
        PrintStartFailure(argv[1], port);
        TBUninitialize();
        console.End();
        console.Reraise();
        return exitCode ? 1 : 0;
    }

    PrintCommandList();
    if (!console.Signalled())
        CommandLoop(handle, console);

    TBStop(handle);
    std::fputs("stop\n", stdout);
    std::fflush(stdout);
    TBUninitialize();
    console.End();
    console.Reraise();
    return 0;
}
