// Port notices on Windows: the registry key of the port map, which the serial drivers rewrite as
// ports arrive and leave, is watched with RegNotifyChangeKeyValue; a wait of the thread pool posts
// to the watch's window when it changes, and the window's thread reads the map again.
#include "transport/PortWatch.h"
#include "platform/Exceptions.h"
#include "platform/Windows.h"
#include "transport/SerialLine.h"
#include "transport/SerialPortMap.h"

#include <cctype>

namespace {

constexpr UINT WM_PORT_WATCH = WM_USER + 0x7A0;


// Runs on a thread of the pool: wakes the watch's window. The window is a checked handle, so a
// post after the watch went fails harmlessly.
VOID CALLBACK KeyChanged(PVOID window, BOOLEAN) { PostMessageW(static_cast<HWND>(window), WM_PORT_WATCH, 0, 0); }

bool ArmKey(HKEY key, HANDLE event)
{
    return RegNotifyChangeKeyValue(key, FALSE, REG_NOTIFY_CHANGE_NAME | REG_NOTIFY_CHANGE_LAST_SET, event, TRUE) ==
           ERROR_SUCCESS;
}

} // namespace

TPortWatch::TPortWatch(TPortEvent onChange, const std::string &only)
    : fOnChange(std::move(onChange)), fOnly(UpperPortName(only))
{
    HKEY key = nullptr;
    // The key exists once any port is (or was) present; it is made when missing, so that the first
    // port to arrive is seen too.
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, nullptr, REG_OPTION_VOLATILE,
                        KEY_READ | KEY_NOTIFY, nullptr, &key, nullptr) != ERROR_SUCCESS &&
        RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ | KEY_NOTIFY, &key) !=
            ERROR_SUCCESS)
        throw tb::EOutOfResources("No port map watch: the registry key of the serial ports cannot be opened");
    fKey = key;
    fEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    try {
        if (fEvent == nullptr || !ArmKey(key, fEvent))
            throw tb::EOutOfResources("No port map watch: " + SysMessage(static_cast<int>(GetLastError())));
        fPorts = CurrentPortTable();
        fWindow = tb::AllocateWindow([this](HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) -> LRESULT {
            if (msg == WM_PORT_WATCH) {
                Changed(wParam);
                return 0;
            }
            return DefWindowProcW(hwnd, msg, wParam, lParam);
        });
        HANDLE wait = nullptr;
        if (fWindow == nullptr ||
            !RegisterWaitForSingleObject(&wait, fEvent, KeyChanged, fWindow, INFINITE, WT_EXECUTEDEFAULT))
            throw tb::EOutOfResources("No port map watch: " + SysMessage(static_cast<int>(GetLastError())));
        fWait = wait;
    } catch (...) {
        Release();
        throw;
    }
}

TPortWatch::~TPortWatch() { Release(); }

void TPortWatch::Release()
{
    *fAlive = false;
    if (fWait != nullptr)
        UnregisterWaitEx(fWait, INVALID_HANDLE_VALUE); // no callback runs once it returns
    fWait = nullptr;
    if (fWindow != nullptr)
        tb::DeallocateWindow(fWindow);
    fWindow = nullptr;
    if (fKey != nullptr)
        RegCloseKey(static_cast<HKEY>(fKey));
    fKey = nullptr;
    if (fEvent != nullptr)
        CloseHandle(fEvent);
    fEvent = nullptr;
}

void TPortWatch::Changed(WPARAM)
{
    // Watch again first: a change made while the map is read is then not missed.
    ArmKey(static_cast<HKEY>(fKey), fEvent);
    Rescan();
}
