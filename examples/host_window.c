/* A host that receives reader notifications as window messages, the way a Windows host does:
 * a hidden window from AllocateHWnd, a GetMessageW/DispatchMessageW loop.
 *
 *   host_window                  show version, models and ports, and the codes of the exports
 *   host_window MODEL PORT [N]   start a reader and print its notifications; stop after N cards
 */
#include <TolvaBadge.h>
#include <stdio.h>
#include <stdlib.h>

#define WM_BADGE (WM_USER + 100)

static int32_t g_handle;
static int g_cards;
static int g_limit = -1;

static const char *NotificationName(WPARAM code) {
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

static LRESULT HostProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    char text[1024];
    int32_t size = sizeof text;
    if (msg != WM_BADGE)
        return DefWindowProcW(hwnd, msg, wParam, lParam);
    printf("notification %u (%s), param %ld", (unsigned)wParam, NotificationName(wParam), (long)lParam);
    if (wParam == NOTIFY_CARD_READ && TBGetLastCardData(g_handle, text, &size) == 0) {
        printf(": %s", text);
        ++g_cards;
    } else if (wParam == NOTIFY_ERROR && TBGetLastError(g_handle, text, &size) == 0) {
        printf(": %s", text);
    }
    printf("\n");
    fflush(stdout);
    if (g_limit >= 0 && g_cards >= g_limit)
        PostQuitMessage(0);
    return 0;
}

static void ShowText(const char *what, int32_t (TBAPI *fn)(char *, int32_t *)) {
    char text[1024];
    int32_t size = sizeof text;
    int32_t r = fn(text, &size);
    printf("%s: %s (code %d)\n", what, r == 0 ? text : "", r);
}

int main(int argc, char **argv) {
    HWND hwnd;
    MSG msg;
    if (TBInitialize() != 0) {
        fprintf(stderr, "TBInitialize failed\n");
        return 1;
    }
    if (argc < 3) {
        printf("version %d\n", TBGetVersion());
        ShowText("models", TBModelsSupported);
        ShowText("ports", TBPortsAvailable);
        ShowText("USB adapter", TBUSBCOMPort);
        printf("unknown handle: stop %d, track %d, writer %d\n", TBStop(12345), TBGetWorkingTrack(12345),
               TBIsWriter(12345));
        printf("unknown model: %d\n", TBStart("NO-SUCH", "COM1", NULL, 0));
        TBUninitialize();
        printf("not initialised: stop %d\n", TBStop(1));
        return 0;
    }
    if (argc > 3)
        g_limit = atoi(argv[3]);
    hwnd = AllocateHWnd(HostProc);
    g_handle = TBStart(argv[1], argv[2], hwnd, WM_BADGE);
    if (g_handle <= 0) {
        fprintf(stderr, "TBStart %s %s failed: %d\n", argv[1], argv[2], g_handle);
        TBUninitialize();
        return 1;
    }
    printf("started %s on %s, handle %d\n", argv[1], argv[2], g_handle);
    fflush(stdout);
    while (GetMessageW(&msg, NULL, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    TBStop(g_handle);
    TBUninitialize();
    DeallocateHWnd(hwnd);
    return 0;
}
