// A reader context: one started reader as the host sees it. It creates the reader for a model
// name, remembers what the host may ask for later (last card data, card status, read-ok flag,
// last error text), and turns every reader event into a notification (one mapping, in Start)
// posted to the host's window, or, in callback mode, to its own window, whose handler then calls
// the host callback. The exports reach the reader, and through it the protocol, with Reader().
//
// A context belongs to the thread that created it (the thread that started the reader): its
// reader, windows, timer and events live there. What it remembers is guarded by a lock of its
// own, so that other threads may read it; everything else is for its own thread.
//
// A read result (notification 7, card read; 5, read failed) carries its read to the host: the
// host that asks for the card data or the read flag while it handles one gets that read's, also
// when later reads came before its thread got to it. In callback mode the context sets them just
// before it calls the host; in window-message mode when the host's loop takes the notification
// out of its queue (where the platform's queue allows it). Between notifications they hold the
// last read.
#pragma once
#include "TolvaBadge.h"
#include "framework/CustomBadgeReader.h"
#include "framework/WindowedComponent.h"
#include "platform/BadgeDefs.h"
#include "platform/Exceptions.h"
#include "platform/SyncQueue.h"
#include <memory>
#include <mutex>
#include <string>
#include <thread>

// Raised by Start for a model name that is not registered ("Invalid Model").
class EBadModelError : public tb::Exception {
public:
    using tb::Exception::Exception;
};

class TReaderContext : public tb::TComponent {
public:
    explicit TReaderContext(tb::TComponent *owner);
    ~TReaderContext() override;

    // Creates the reader of model (raising EBadModelError "Invalid Model" for a name that is not
    // registered), connects its events to the notifications, sets its port and switches and
    // activates it.
    void Start(const std::string &model, const std::string &com, bool aCrypt, bool aCheckCrc);
    // Deactivates the reader.
    void Stop();
    // The started reader; raises "Device not active" before a start (a context in the library's
    // table always has one: a failed start discards the context).
    TCustomBadgeReader &Reader() const;

    // What the context remembers: readable from any thread.
    std::string LastError() const;
    void SetLastError(const std::string &text);
    int32_t TesStatus() const;
    std::string TesseraLetta() const;
    bool LettaBene() const;

    // True on the thread that created this context.
    bool OnOwnerThread() const { return std::this_thread::get_id() == ownerThread_; }
    // True once that thread has ended: nothing of the context runs anywhere any more.
    bool OwnerThreadEnded() const { return !ownerQueue_ || ownerQueue_->Closed(); }
    // Destroys the context on its own thread: at once when called there (or when that thread
    // has ended), otherwise at that thread's next message dispatch, or when it ends.
    static void Destroy(std::unique_ptr<TReaderContext> context);

    // The component that carries callback notifications; its window exists only in callback mode.
    TWindowedComponent *Wcomp;

    HWND HwndHost = nullptr;
    UINT MsgHost = 0;
    TCallBackProc CallBackProc = nullptr;
    int32_t aUserData = 0;

private:
    // What the context remembers, shared with the read results still on their way to the host.
    struct Memory {
        std::mutex lock;
        std::string DescProtEv;
        std::string lastTessera;
        int32_t lasttesstatus = 0;
        bool letturacorretta = false;
        // Records a read: a good one (ok) with its card, or a failed one.
        void SetRead(bool ok, const std::string *card);
    };
    // A read result in callback mode, carried to Wcomp by kReadNotice and owned by it.
    struct ReadNotice {
        uint32_t code; // NOTIFY_CARD_READ or NOTIFY_READ_FAILED
        std::string card;
    };

    void Notify(uint32_t code, LPARAM parameter);
    // Records the read and notifies it (7 with its card, or 5) carrying the read.
    void NotifyRead(bool ok, const std::string *card);
    void NotifyError(const std::string &text);
    void WcompMessage(TMessage &msg, bool &handled);
    // Connects every event of the reader to its notification.
    void ConnectEvents(TCustomBadgeReader &reader);

    const std::thread::id ownerThread_;
    // The hand-over queue of the owning thread, which runs the context's destruction when it is
    // asked for on another thread.
    const std::shared_ptr<tb::TSyncQueue> ownerQueue_;

    TCustomBadgeReader *IBadgeReader = nullptr;
    // Set by reader events on the owning thread (and by read results as the host takes them), read
    // by the exports on any thread.
    const std::shared_ptr<Memory> mem_ = std::make_shared<Memory>();
};
