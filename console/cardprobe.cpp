// cardprobe MODEL [COM]: starts one reader through the library's exported interface, prints
// every notification and takes commands from the keyboard. Without arguments it lists the
// models, the serial ports and the USB-serial adapter's port.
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

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        PrintUsage();
        return -1;
    }
    // No model name starts with a dash: these are options.
    if (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
        PrintHelp();
        return 0;
    }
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
        std::fputs("Errore in inizializzazione lettore", stdout);
        std::fflush(stdout);
        TBUninitialize();
        console.End();
        console.Reraise();
        return 0;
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
