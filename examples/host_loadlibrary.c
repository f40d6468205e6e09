/* A Windows host written the way hosts load the badge DLL at run time: LoadLibrary, then
 * GetProcAddress for each function by its exported name: the plain names of TolvaBadge.dll, or
 * the decorated names of VCTolvaBadge.dll (TBStartCallBack@16 in a 32-bit process,
 * TBStartCallBack@28 in a 64-bit one). It starts one reader with a callback and prints each card.
 *
 *   host_loadlibrary DLL MODEL PORT [N]   e.g. host_loadlibrary VCTolvaBadge.dll LSR-73 COM5 1
 *
 * Every function is stdcall (WINAPI), the callback too. Needs <windows.h> only. */
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define NOTIFY_CARD_STATUS 4
#define NOTIFY_ERROR 6
#define NOTIFY_CARD_READ 7
#define NOTIFY_RESTORED 8
#define NOTIFY_TIMEOUT 9

typedef void(WINAPI *TBCallBack)(INT32 hReader, UINT32 wParam, UINT32 lParam, INT32 userData);
typedef INT32(WINAPI *TBInitializeFn)(void);
typedef void(WINAPI *TBUninitializeFn)(void);
typedef INT32(WINAPI *TBStartCallBackFn)(const char *model, const char *port, TBCallBack callback, INT32 userData);
typedef INT32(WINAPI *TBStopFn)(INT32 handle);
typedef INT32(WINAPI *TBTextFn)(INT32 handle, char *buffer, INT32 *size);

/* Each function's plain name and its decorated names in a 32-bit and a 64-bit process. */
struct Import {
    const char *plain, *decorated32, *decorated64;
    FARPROC proc;
};
enum { kInitialize, kUninitialize, kStartCallBack, kStop, kLastCardData, kLastError, kImports };
static struct Import g_imports[kImports] = {
    {"TBInitialize", "TBInitialize@0", "TBInitialize@0", NULL},
    {"TBUninitialize", "TBUninitialize@0", "TBUninitialize@0", NULL},
    {"TBStartCallBack", "TBStartCallBack@16", "TBStartCallBack@28", NULL},
    {"TBStop", "TBStop@4", "TBStop@4", NULL},
    {"TBGetLastCardData", "TBGetLastCardData@12", "TBGetLastCardData@16", NULL},
    {"TBGetLastError", "TBGetLastError@12", "TBGetLastError@16", NULL},
};

static int g_cards;
static int g_limit = -1;

static void WINAPI OnBadge(INT32 handle, UINT32 code, UINT32 param, INT32 userData)
{
    char text[1024];
    INT32 size = sizeof text;
    if (userData != 4711) {
        printf("wrong user data %d\n", (int)userData);
        fflush(stdout);
        return;
    }
    switch (code) {
    case NOTIFY_CARD_READ:
        if (((TBTextFn)g_imports[kLastCardData].proc)(handle, text, &size) == 0)
            printf("card: %s\n", text);
        ++g_cards;
        break;
    case NOTIFY_ERROR:
        if (((TBTextFn)g_imports[kLastError].proc)(handle, text, &size) == 0)
            printf("error: %s\n", text);
        break;
    case NOTIFY_CARD_STATUS: printf("card status %u\n", (unsigned)param); break;
    case NOTIFY_RESTORED: printf("reader answers\n"); break;
    case NOTIFY_TIMEOUT: printf("reader silent\n"); break;
    default: printf("notification %u\n", (unsigned)code);
    }
    fflush(stdout);
    if (g_limit >= 0 && g_cards >= g_limit)
        PostQuitMessage(0);
}

int main(int argc, char **argv)
{
    HMODULE dll;
    MSG msg;
    INT32 handle;
    int i, decorated;
    if (argc < 4) {
        fprintf(stderr, "usage: %s DLL MODEL PORT [CARDS]\n", argv[0]);
        return 2;
    }
    if (argc > 4)
        g_limit = atoi(argv[4]);
    dll = LoadLibraryA(argv[1]);
    if (dll == NULL) {
        fprintf(stderr, "LoadLibrary %s failed: error %lu\n", argv[1], (unsigned long)GetLastError());
        return 1;
    }
    /* A DLL with decorated names has no plain TBInitialize. */
    decorated = GetProcAddress(dll, "TBInitialize") == NULL;
    for (i = 0; i < kImports; ++i) {
        const char *name = !decorated ? g_imports[i].plain : sizeof(void *) == 4 ? g_imports[i].decorated32
                                                                                  : g_imports[i].decorated64;
        g_imports[i].proc = GetProcAddress(dll, name);
        if (g_imports[i].proc == NULL) {
            fprintf(stderr, "%s has no %s\n", argv[1], name);
            FreeLibrary(dll);
            return 1;
        }
    }
    printf("%s: %s names\n", argv[1], decorated ? "decorated" : "plain");
    if (((TBInitializeFn)g_imports[kInitialize].proc)() != 0) {
        fprintf(stderr, "TBInitialize failed\n");
        FreeLibrary(dll);
        return 1;
    }
    handle = ((TBStartCallBackFn)g_imports[kStartCallBack].proc)(argv[2], argv[3], OnBadge, 4711);
    if (handle <= 0) {
        fprintf(stderr, "TBStartCallBack %s %s failed: %d\n", argv[2], argv[3], (int)handle);
        ((TBUninitializeFn)g_imports[kUninitialize].proc)();
        FreeLibrary(dll);
        return 1;
    }
    printf("started %s on %s\n", argv[2], argv[3]);
    fflush(stdout);
    /* Callbacks run here, on the thread that started the reader. */
    while (GetMessageA(&msg, NULL, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageA(&msg);
    }
    ((TBStopFn)g_imports[kStop].proc)(handle);
    ((TBUninitializeFn)g_imports[kUninitialize].proc)();
    FreeLibrary(dll);
    printf("stopped\n");
    return 0;
}
