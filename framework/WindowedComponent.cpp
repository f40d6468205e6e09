/*
 * Gives a component a hidden window, created lazily on the calling thread. Its messages go through
 * the virtual MessageHandler and then DefaultHandler, and messages still queued when the window is
 * released go to DroppedMessage. TWindowedComponent forwards both to assignable events.
 */
#include "framework/WindowedComponent.h"
#include "platform/Application.h"
#include "platform/Exceptions.h"
#include "platform/Windows.h"

TCustomWindowedComponent::TCustomWindowedComponent(tb::TComponent *owner) : tb::TComponent(owner) {}

TCustomWindowedComponent::~TCustomWindowedComponent() { ReleaseHandle(); }

void TCustomWindowedComponent::ReleaseHandle()
{
    if (handle_ == nullptr)
        return;
    HWND h = handle_;
    // Clearing the handle first makes a second call, such as the base destructor's, return at
    // once.
    handle_ = nullptr;
    tb::DeallocateWindow(h, [this](const MSG &m) { DroppedMessage(m); });
}

HWND TCustomWindowedComponent::Handle()
{
    HandleNeeded();
    return handle_;
}

void TCustomWindowedComponent::HandleNeeded()
{
    if (handle_ != nullptr)
        return;
    handle_ = tb::AllocateWindow(
        [this](HWND, UINT msg, WPARAM wParam, LPARAM lParam) { return WindowProc(msg, wParam, lParam); });
    // A failed allocation leaves handle_ null, so a later call tries again.
    if (handle_ == nullptr)
        throw tb::EOutOfResources("Error creating window");
}

void TCustomWindowedComponent::ProcessMessages()
{
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

void TCustomWindowedComponent::MessageHandler(TMessage &, bool &handled) { handled = false; }

void TCustomWindowedComponent::DefaultHandler(TMessage &msg)
{
    // Without a window, Result stays 0.
    if (handle_ != nullptr)
        msg.Result = DefWindowProcW(handle_, msg.Msg, msg.WParam, msg.LParam);
}

void TCustomWindowedComponent::DroppedMessage(const MSG &) {}

LRESULT TCustomWindowedComponent::WindowProc(UINT msg, WPARAM wParam, LPARAM lParam)
{
    TMessage message{msg, wParam, lParam, 0};
    // A handler may destroy this component; the token tells us not to touch it afterwards.
    const auto alive = AliveToken();
    try {
        bool handled = false;
        MessageHandler(message, handled);
        // DefaultHandler runs only if the handler left the message unhandled and the component
        // still exists.
        if (!handled && *alive)
            DefaultHandler(message);
    } catch (...) {
        // Exceptions stop here at the window procedure; a destroyed component is reported as null.
        tb::HandleApplicationException(*alive ? this : nullptr, std::current_exception());
    }
    return message.Result;
}

TWindowedComponent::~TWindowedComponent() { ReleaseHandle(); }

void TWindowedComponent::DroppedMessage(const MSG &msg)
{
    if (OnDropped)
        OnDropped(msg);
}

void TWindowedComponent::MessageHandler(TMessage &msg, bool &handled)
{
    handled = false;
    if (OnMessage)
        OnMessage(msg, handled);
}
