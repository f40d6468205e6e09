// Components with a hidden window of their own: a target for posted messages from any thread
// and the owner of window timers. The window is created on first use, on the asking thread.
#pragma once
#include "platform/Component.h"
#include "tbplatform.h"
#include <functional>

// A message as a handler sees it; Result is set by the default handling.
struct TMessage {
    UINT Msg;
    WPARAM WParam;
    LPARAM LParam;
    LRESULT Result;
};

class TCustomWindowedComponent : public tb::TComponent {
public:
    explicit TCustomWindowedComponent(tb::TComponent *owner);
    ~TCustomWindowedComponent() override;

    // The window, created now on the calling thread if there is none.
    HWND Handle();
    bool HandleAllocated() const { return handle_ != nullptr; }
    void HandleNeeded();

    // Dispatches every message waiting for the calling thread, for any of its windows.
    static void ProcessMessages();

protected:
    // Sees every message of the window first; sets handled to keep the default handling away.
    virtual void MessageHandler(TMessage &msg, bool &handled);
    // Default handling: DefWindowProc for the window.
    virtual void DefaultHandler(TMessage &msg);
    // A message still queued for the window when it is released; frees what the message owns.
    virtual void DroppedMessage(const MSG &msg);
    // Releases the window now. The base destructor does it too, but by then only the base
    // DroppedMessage can run: a class that overrides DroppedMessage calls this in its destructor.
    void ReleaseHandle();

private:
    LRESULT WindowProc(UINT msg, WPARAM wParam, LPARAM lParam);
    HWND handle_ = nullptr;
};

using TEventMessage = std::function<void(TMessage &msg, bool &handled)>;
using TDroppedMessageEvent = std::function<void(const MSG &msg)>;

// A windowed component whose messages go to an assignable event.
class TWindowedComponent : public TCustomWindowedComponent {
public:
    using TCustomWindowedComponent::TCustomWindowedComponent;
    ~TWindowedComponent() override;
    TEventMessage OnMessage;
    // A message still queued when the window goes: frees what it carries.
    TDroppedMessageEvent OnDropped;

protected:
    void MessageHandler(TMessage &msg, bool &handled) override;
    void DroppedMessage(const MSG &msg) override;
};
