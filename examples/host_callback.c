/* A host that receives reader notifications through a callback and prints each card.
 *
 *   host_callback MODEL PORT [N]   e.g. host_callback LSR-73 COM5; stop after N cards
 */
#include <TolvaBadge.h>
#include <stdio.h>
#include <stdlib.h>

static int g_cards;
static int g_limit = -1;

static void TBAPI OnBadge(int32_t handle, uint32_t code, uint32_t param, int32_t userData)
{
    char text[1024];
    int32_t size = sizeof text;
    (void)userData;
    switch (code) {
    case NOTIFY_CARD_READ:
        if (TBGetLastCardData(handle, text, &size) == 0)
            printf("card: %s\n", text);
        ++g_cards;
        break;
    case NOTIFY_ERROR:
        if (TBGetLastError(handle, text, &size) == 0)
            printf("error: %s\n", text);
        break;
    case NOTIFY_CARD_STATUS: printf("card status %u\n", param); break;
    case NOTIFY_RESTORED: printf("reader answers\n"); break;
    case NOTIFY_TIMEOUT: printf("reader silent\n"); break;
    default: printf("notification %u\n", code);
    }
    fflush(stdout);
    if (g_limit >= 0 && g_cards >= g_limit)
        PostQuitMessage(0);
}

int main(int argc, char **argv)
{
    MSG msg;
    int32_t handle;
    if (argc < 3) {
        fprintf(stderr, "usage: %s MODEL PORT [CARDS]\n", argv[0]);
        return 2;
    }
    if (argc > 3)
        g_limit = atoi(argv[3]);
    TBInitialize();
    handle = TBStartCallBack(argv[1], argv[2], OnBadge, 0);
    if (handle <= 0) {
        fprintf(stderr, "TBStartCallBack %s %s failed: %d\n", argv[1], argv[2], handle);
        TBUninitialize();
        return 1;
    }
    printf("started %s on %s\n", argv[1], argv[2]);
    fflush(stdout);
    /* Callbacks run here, on the thread that started the reader. */
    while (GetMessageW(&msg, NULL, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    TBStop(handle);
    TBUninitialize();
    return 0;
}
