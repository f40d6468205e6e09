#include "platform/Fork.h"
#include "platform/WindowTable.h"

namespace tb::detail {

namespace {

// Never destroyed: windows may be released by other libraries' unload code after this library's
// static destructors would have run.
WindowTable *&TablePointer()
{
    static WindowTable *table = new WindowTable;
    return table;
}

} // namespace

WindowTable &WindowTable::Instance() { return *TablePointer(); }

// The parent's windows belong to its threads and readers: in the child they are unknown handles.
// Their table is left as it is (a thread the child does not have may hold its lock).
void WindowTableAfterFork() { TablePointer() = new WindowTable; }

HWND WindowTable::Allocate(WindowHandler handler)
{
    Entry entry{ThreadQueue::CurrentShared(), std::make_shared<WindowHandler>(std::move(handler)),
                std::this_thread::get_id()};
    std::unique_lock lock(mutex_);
    // Odd values with a tag in the low bits never look like a pointer to anything.
    lastHandle_ += 0x10;
    const uintptr_t value = 0x7B000000u + lastHandle_ + 0xB;
    windows_.emplace(value, std::move(entry));
    return reinterpret_cast<HWND>(value);
}

bool WindowTable::Release(HWND hwnd, std::vector<MSG> &dropped)
{
    std::unique_lock lock(mutex_);
    auto it = windows_.find(reinterpret_cast<uintptr_t>(hwnd));
    if (it == windows_.end())
        return false;
    auto queue = it->second.queue;
    windows_.erase(it);
    // Under the table lock, so no post can slip in between.
    queue->RemoveWindow(hwnd, dropped);
    return true;
}

bool WindowTable::Post(const MSG &msg, std::function<void()> onRetrieve, const void *hookOwner)
{
    std::shared_lock lock(mutex_);
    auto it = windows_.find(reinterpret_cast<uintptr_t>(msg.hwnd));
    if (it == windows_.end())
        return false;
    return it->second.queue->Post(msg, std::move(onRetrieve), hookOwner);
}

std::shared_ptr<WindowHandler> WindowTable::Handler(HWND hwnd) const
{
    std::shared_lock lock(mutex_);
    auto it = windows_.find(reinterpret_cast<uintptr_t>(hwnd));
    return it == windows_.end() ? nullptr : it->second.handler;
}

std::shared_ptr<ThreadQueue> WindowTable::QueueOf(HWND hwnd) const
{
    std::shared_lock lock(mutex_);
    auto it = windows_.find(reinterpret_cast<uintptr_t>(hwnd));
    return it == windows_.end() ? nullptr : it->second.queue;
}

bool WindowTable::IsOwnedByCurrentThread(HWND hwnd) const
{
    std::shared_lock lock(mutex_);
    auto it = windows_.find(reinterpret_cast<uintptr_t>(hwnd));
    return it != windows_.end() && it->second.owner == std::this_thread::get_id();
}

} // namespace tb::detail

namespace tb {

using detail::WindowTable;

HWND AllocateWindow(WindowHandler handler)
{
    if (!handler)
        return nullptr;
    return WindowTable::Instance().Allocate(std::move(handler));
}

void DeallocateWindow(HWND hwnd, const std::function<void(const MSG &)> &onDropped)
{
    std::vector<MSG> dropped;
    if (!WindowTable::Instance().Release(hwnd, dropped))
        return;
    if (onDropped)
        for (const auto &m : dropped)
            onDropped(m);
}

bool PostMessageRetrieved(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam, std::function<void()> onRetrieve,
                          const void *owner)
{
    MSG m{};
    m.hwnd = hwnd;
    m.message = msg;
    m.wParam = wParam;
    m.lParam = lParam;
    if (hwnd == nullptr)
        return detail::ThreadQueue::Current().Post(m, std::move(onRetrieve), owner);
    return WindowTable::Instance().Post(m, std::move(onRetrieve), owner);
}

void ForgetRetrieveActions(HWND hwnd, const void *owner)
{
    auto queue = hwnd == nullptr ? detail::ThreadQueue::CurrentShared() : WindowTable::Instance().QueueOf(hwnd);
    if (queue)
        queue->ForgetHooks(owner);
}

bool IsWindow(HWND hwnd) { return WindowTable::Instance().Handler(hwnd) != nullptr; }

bool IsOwnWindow(HWND hwnd) { return WindowTable::Instance().IsOwnedByCurrentThread(hwnd); }

} // namespace tb

using tb::detail::WindowTable;

extern "C" {

HWND AllocateHWnd(WNDPROC proc)
{
    if (proc == nullptr)
        return nullptr;
    return tb::AllocateWindow([proc](HWND h, UINT m, WPARAM w, LPARAM l) { return proc(h, m, w, l); });
}

void DeallocateHWnd(HWND hwnd) { tb::DeallocateWindow(hwnd); }

LRESULT DispatchMessageW(const MSG *msg)
{
    if (msg == nullptr || msg->hwnd == nullptr)
        return 0;
    auto handler = WindowTable::Instance().Handler(msg->hwnd);
    if (!handler)
        return 0; // the window was released: the message is dropped
    return (*handler)(msg->hwnd, msg->message, msg->wParam, msg->lParam);
}

LRESULT DispatchMessageA(const MSG *msg) { return DispatchMessageW(msg); }

LRESULT DefWindowProcW(HWND, UINT, WPARAM, LPARAM) { return 0; }
LRESULT DefWindowProcA(HWND, UINT, WPARAM, LPARAM) { return 0; }

UINT_PTR SetTimer(HWND hwnd, UINT_PTR id, UINT elapseMs, void *)
{
    auto queue = WindowTable::Instance().QueueOf(hwnd);
    if (!queue)
        return 0;
    queue->SetTimer(hwnd, id, elapseMs);
    return id != 0 ? id : 1;
}

BOOL KillTimer(HWND hwnd, UINT_PTR id)
{
    auto queue = WindowTable::Instance().QueueOf(hwnd);
    if (!queue)
        return FALSE;
    return queue->KillTimer(hwnd, id) ? TRUE : FALSE;
}

} // extern "C"
