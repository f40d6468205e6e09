// Hidden windows bound to handler objects, on the system's own message windows: each window is a
// message-only window of a class this module registers, whose procedure looks its handler up in
// the module's table on every message. A window released while its handler runs stays usable to
// that handler (it holds the handler), and a released window's late messages are dropped.
#include "platform/Windows.h"

#include <memory>
#include <mutex>
#include <unordered_map>

namespace {

// Posted to a window released from another thread: its own thread destroys it.
constexpr UINT WM_TB_RELEASE = WM_APP + 0x3F1;

struct HandlerTable {
    std::mutex mutex;
    std::unordered_map<HWND, std::shared_ptr<tb::WindowHandler>> handlers;
};

HandlerTable &Table()
{
    // Never destroyed: windows may be released by unload code after static destructors ran.
    static HandlerTable *table = new HandlerTable;
    return *table;
}

std::shared_ptr<tb::WindowHandler> HandlerOf(HWND hwnd)
{
    auto &t = Table();
    std::lock_guard lock(t.mutex);
    auto it = t.handlers.find(hwnd);
    return it == t.handlers.end() ? nullptr : it->second;
}

LRESULT CALLBACK HandlerWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam)
{
    if (auto handler = HandlerOf(hwnd))
        return (*handler)(hwnd, msg, wParam, lParam);
    if (msg == WM_TB_RELEASE) {
        DestroyWindow(hwnd);
        return 0;
    }
    return DefWindowProcW(hwnd, msg, wParam, lParam);
}

HINSTANCE ThisModule()
{
    HMODULE module = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&HandlerWindowProc), &module);
    return module;
}

// The class is registered once per module (each badge library has its own).
const wchar_t *WindowClass()
{
    static const wchar_t *name = [] {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = HandlerWindowProc;
        wc.hInstance = ThisModule();
        wc.lpszClassName = L"TolvaBadgeHiddenWindow";
        RegisterClassExW(&wc); // fails harmlessly when the class exists already
        return L"TolvaBadgeHiddenWindow";
    }();
    return name;
}

} // namespace

namespace tb {

HWND AllocateWindow(WindowHandler handler)
{
    if (!handler)
        return nullptr;
    HWND hwnd = CreateWindowExW(0, WindowClass(), L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, ThisModule(), nullptr);
    if (hwnd == nullptr)
        return nullptr;
    auto &t = Table();
    std::lock_guard lock(t.mutex);
    t.handlers[hwnd] = std::make_shared<WindowHandler>(std::move(handler));
    return hwnd;
}

void DeallocateWindow(HWND hwnd, const std::function<void(const MSG &)> &onDropped)
{
    {
        auto &t = Table();
        std::lock_guard lock(t.mutex);
        if (t.handlers.erase(hwnd) == 0)
            return;
    }
    if (!::IsWindow(hwnd))
        return; // its thread has ended, and the system destroyed it
    if (!IsOwnWindow(hwnd)) {
        // Only the owning thread may destroy it; what is queued for it is dropped there.
        PostMessageW(hwnd, WM_TB_RELEASE, 0, 0);
        return;
    }
    MSG msg;
    while (PeekMessageW(&msg, hwnd, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_QUIT) {
            PostQuitMessage(static_cast<int>(msg.wParam)); // not the window's: put back
            break;
        }
        if (onDropped)
            onDropped(msg);
    }
    DestroyWindow(hwnd);
}

bool PostMessageRetrieved(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, std::function<void()>, const void *)
{
    return PostMessageW(hwnd, msg, wParam, lParam) != FALSE;
}

void ForgetRetrieveActions(HWND, const void *) {}

bool IsWindow(HWND hwnd) { return hwnd != nullptr && HandlerOf(hwnd) != nullptr && ::IsWindow(hwnd); }

bool IsOwnWindow(HWND hwnd)
{
    return hwnd != nullptr && ::IsWindow(hwnd) && GetWindowThreadProcessId(hwnd, nullptr) == GetCurrentThreadId();
}

} // namespace tb
