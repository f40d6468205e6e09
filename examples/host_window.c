/* A host that receives reader notifications as window messages, the way a Windows host does:
 * a hidden window from AllocateHWnd, a GetMessageW/DispatchMessageW loop.
 *
 *   host_window                  show version, models and ports, and the codes of the exports
 *   host_window --check          call every export without a reader and check its result code
 *   host_window MODEL PORT [N]   start a reader and print its notifications; stop after N cards
 */
#include <TolvaBadge.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* The message number TBStart is given for notifications; WM_USER plus an offset keeps it clear of
   system messages. */
#define WM_BADGE (WM_USER + 100)

/* Set once in main from TBStart; HostProc passes it to fetch the card data and error text. */
static int32_t g_handle;
static int g_cards;
/* Negative means no limit; a limit of 0, or a non-numeric N that atoi turns into 0, quits on the
   first notification of any kind. */
static int g_limit = -1;

/* Label for a notification code in wParam; any code not listed prints as ?. */
static const char *NotificationName(WPARAM code)
{
    switch (code) {
    case NOTIFY_BAD_CRC: return "bad checksum";
    case NOTIFY_BAD_INSERT: return "badly inserted";
    case NOTIFY_CARD_STATUS: return "card status";
    case NOTIFY_READ_FAILED: return "read failed";
    case NOTIFY_ERROR: return "error";
    case NOTIFY_CARD_READ: return "card read";
    case NOTIFY_RESTORED: return "device answers";
    case NOTIFY_TIMEOUT: return "device silent";
    case NOTIFY_WRITTEN: return "card written";
    default: return "?";
    }
}

static LRESULT CALLBACK HostProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    char text[1024];
    /* In: the buffer's size, which a text export can rewrite; being local, it starts at 1024 again
       for every message. */
    int32_t size = sizeof text;
    if (msg != WM_BADGE)
        return DefWindowProcW(hwnd, msg, wParam, lParam);
    printf("notification %u (%s), param %ld", (unsigned)wParam, NotificationName(wParam), (long)lParam);
    /* A card counts towards the limit only when its data was fetched, so a failed
       TBGetLastCardData does not count. */
    if (wParam == NOTIFY_CARD_READ && TBGetLastCardData(g_handle, text, &size) == 0) {
        printf(": %s", text);
        ++g_cards;
    } else if (wParam == NOTIFY_ERROR && TBGetLastError(g_handle, text, &size) == 0) {
        printf(": %s", text);
    }
    printf("\n");
    fflush(stdout);
    /* Checked after every notification, not only card reads: with N of 2, the quit is posted while
       handling the second card whose data was fetched. */
    if (g_limit >= 0 && g_cards >= g_limit)
        PostQuitMessage(0);
    return 0;
}

/* Calls one of the buffer exports, such as TBModelsSupported, and prints its text only when the
   code is 0. */
static void ShowText(const char *what, int32_t(TBAPI *fn)(char *, int32_t *))
{
    char text[1024];
    int32_t size = sizeof text;
    int32_t r = fn(text, &size);
    printf("%s: %s (code %d)\n", what, r == 0 ? text : "", r);
}

static int g_failures;

static void Expect(const char *call, int32_t got, int32_t expected)
{
    printf("%-44s %4d %s\n", call, got, got == expected ? "ok" : "UNEXPECTED");
    if (got != expected)
        ++g_failures;
}

/* Every export's code for a library not initialised, then for a handle that names no reader. */
static int CheckCodes(void)
{
    char text[256];
    int32_t size = sizeof text, status = 0, readOk = 0, round;
    /* Round 0 runs before TBInitialize, round 1 after it; the library then stays initialised until
       TBUninitialize after the loop. */
    for (round = 0; round < 2; ++round) {
        int32_t notInit = round == 0 ? -5 : -2; /* handle exports */
        /* TBIsWriter, TBIsCoercitivitySupported and TBIsTrackSupported expect 0, the three getters
           -2, in both rounds alike. */
        int32_t getters = -2, booleans = 0;
        printf("-- %s\n", round == 0 ? "before TBInitialize" : "initialised, handle 77 unknown");
        if (round == 1)
            Expect("TBInitialize()", TBInitialize(), 0);
        Expect("TBGetVersion()", TBGetVersion(), 107);
        Expect("TBStop(77)", TBStop(77), notInit);
        Expect("TBGetAllStatus(77, ...)", TBGetAllStatus(77, &status, &readOk, text, &size), notInit);
        Expect("TBGetCurrentOperation(77)", TBGetCurrentOperation(77), notInit);
        Expect("TBGetCardStatus(77)", TBGetCardStatus(77), notInit);
        Expect("TBIsWriter(77)", TBIsWriter(77), booleans);
        Expect("TBIsCoercitivitySupported(77, 1)", TBIsCoercitivitySupported(77, 1), booleans);
        Expect("TBIsTrackSupported(77, 2)", TBIsTrackSupported(77, 2), booleans);
        Expect("TBGetWorkingTrack(77)", TBGetWorkingTrack(77), getters);
        Expect("TBGetWorkingCoercitivity(77)", TBGetWorkingCoercitivity(77), getters);
        Expect("TBGetWriteTimeout(77)", TBGetWriteTimeout(77), getters);
        Expect("TBSetTrack(77, 2)", TBSetTrack(77, 2), notInit);
        Expect("TBSetCoercitivity(77, 1)", TBSetCoercitivity(77, 1), notInit);
        Expect("TBSetWriteTimeout(77, 10)", TBSetWriteTimeout(77, 10), notInit);
        Expect("TBWriteCard(77, \"1234\")", TBWriteCard(77, "1234"), notInit);
        Expect("TBEjectFront(77)", TBEjectFront(77), notInit);
        Expect("TBEjectBack(77)", TBEjectBack(77), notInit);
        Expect("TBStopWriteOperation(77)", TBStopWriteOperation(77), notInit);
        Expect("TBGetLastCardData(77, ...)", TBGetLastCardData(77, text, &size), notInit);
        Expect("TBGetLastError(77, ...)", TBGetLastError(77, text, &size), notInit);
        /* An unknown model and a null model are expected to fail with -5 before initialisation and
           -3 after. */
        Expect("TBStart(\"NO-SUCH\", \"COM1\", ...)", TBStart("NO-SUCH", "COM1", NULL, 0), round == 0 ? -5 : -3);
        Expect("TBStartCallBack(NULL, NULL, ...)", TBStartCallBack(NULL, NULL, NULL, 0), round == 0 ? -5 : -3);
        Expect("TBSetCheckCrc(1)", TBSetCheckCrc(1), 0);
        Expect("TBGetCheckCrc()", TBGetCheckCrc(), -1);
        Expect("TBSetTvCrypt(0)", TBSetTvCrypt(0), 0);
        Expect("TBGetTvCrypt()", TBGetTvCrypt(), 0);
        /* Sets the CRC check back to 0 before the next round or the end. */
        Expect("TBSetCheckCrc(0)", TBSetCheckCrc(0), 0);
        /* A size of 1 must fail with -3; the second call then reuses size as the first call left
           it, the size told, and must succeed. */
        size = 1;
        Expect("TBModelsSupported(buffer of 1)", TBModelsSupported(text, &size), -3);
        Expect("TBModelsSupported(buffer of the size told)", TBModelsSupported(text, &size), 0);
        size = sizeof text;
        Expect("TBPortsAvailable(...)", TBPortsAvailable(text, &size), 0);
        size = sizeof text;
        Expect("TBUSBCOMPort(...)", TBUSBCOMPort(text, &size), 0);
        Expect("TBModelsSupported(NULL size)", TBModelsSupported(text, NULL), -1);
        size = sizeof text;
    }
    TBUninitialize();
    printf("%s\n", g_failures == 0 ? "all codes as expected" : "some codes differ");
    return g_failures == 0 ? 0 : 1;
}

int main(int argc, char **argv)
{
    HWND hwnd;
    MSG msg;
    /* --check must be the only argument; it runs before TBInitialize so its first round sees an
       uninitialised library. */
    if (argc == 2 && strcmp(argv[1], "--check") == 0)
        return CheckCodes();
    if (TBInitialize() != 0) {
        fprintf(stderr, "TBInitialize failed\n");
        return 1;
    }
    /* Two arguments or fewer, other than --check, give the information mode: host_window LSR-73
       lands here too. */
    if (argc < 3) {
        printf("version %d\n", TBGetVersion());
        ShowText("models", TBModelsSupported);
        ShowText("ports", TBPortsAvailable);
        ShowText("USB adapter", TBUSBCOMPort);
        /* 12345 is taken to name no reader; these codes are printed, not checked. */
        printf("unknown handle: stop %d, track %d, writer %d\n", TBStop(12345), TBGetWorkingTrack(12345),
               TBIsWriter(12345));
        printf("unknown model: %d\n", TBStart("NO-SUCH", "COM1", NULL, 0));
        TBUninitialize();
        printf("not initialised: stop %d\n", TBStop(1));
        return 0;
    }
    if (argc > 3)
        g_limit = atoi(argv[3]);
    /* The hidden window routes to HostProc; TBStart gets its handle and WM_BADGE, so notifications
       arrive through the loop below. */
    hwnd = AllocateHWnd(HostProc);
    g_handle = TBStart(argv[1], argv[2], hwnd, WM_BADGE);
    if (g_handle <= 0) {
        fprintf(stderr, "TBStart %s %s failed: %d\n", argv[1], argv[2], g_handle);
        TBUninitialize();
        return 1;
    }
    printf("started %s on %s, handle %d\n", argv[1], argv[2], g_handle);
    fflush(stdout);
    /* GetMessageW returns 0 for the WM_QUIT that HostProc posts and -1 on error; both end the
       loop. */
    while (GetMessageW(&msg, NULL, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    /* The reader is stopped before the window it posts to is freed. */
    TBStop(g_handle);
    TBUninitialize();
    DeallocateHWnd(hwnd);
    return 0;
}
