/*
 * Runs one started badge reader for the host: it creates the reader for a model name, routes each
 * reader event through a Reader handler into a notification posted to HwndHost with MsgHost, and
 * forwards the host's commands and settings to the reader. Without a reader, getters return fixed
 * defaults, most commands do nothing, and setters that need the device post an error notification
 * instead. What the host may ask for later (last card, read flag, status, error text) sits in mem_
 * under its own lock. In callback mode, read results travel as kReadNotice to WcompMessage, which
 * sets the read and then calls CallBackProc. Destroy runs the destruction on the thread that
 * created the context.
 */
#include "context/Udmtbdll.h"
#include "platform/Application.h"
#include "platform/LibrarySync.h"
#include "platform/Windows.h"

namespace {
// The error text that setters post when no reader was started.
const char *const kDeviceNotActive = "Device not active";
// Carries a read result to Wcomp in callback mode: LParam a ReadNotice, owned by Wcomp.
constexpr UINT kReadNotice = WM_USER + 0x410;
} // namespace

// Records the creating thread and its hand-over queue, which Destroy uses; Wcomp is owned by this
// component.
TdmTBDll::TdmTBDll(tb::TComponent *owner)
    : tb::TComponent(owner), Wcomp(new TWindowedComponent(this)), ownerThread_(std::this_thread::get_id()),
      ownerQueue_(ThreadSyncQueueShared())
{
    Wcomp->OnMessage = [this](TMessage &msg, bool &handled) { WcompMessage(msg, handled); };
    // A kReadNotice that is dropped without being handled would otherwise never have its
    // ReadNotice freed.
    Wcomp->OnDropped = [](const MSG &msg) {
        if (msg.message == kReadNotice)
            delete reinterpret_cast<ReadNotice *>(msg.lParam);
    };
}

// A destructor must not throw, so a failing deactivation goes to the application's exception
// handler.
TdmTBDll::~TdmTBDll()
{
    if (IBadgeReader != nullptr) {
        try {
            IBadgeReader->SetActive(false);
        } catch (...) {
            tb::HandleApplicationException(this, std::current_exception());
        }
    }
    // Read results still on their way to a host window stop touching what the context kept.
    tb::ForgetRetrieveActions(HwndHost, this);
    // The reader and Wcomp go with the owned components.
}

void TdmTBDll::Destroy(std::unique_ptr<TdmTBDll> context)
{
    if (!context)
        return;
    // On the owning thread, or once that thread has ended, the context is deleted here; resetting
    // the pointer deletes it.
    if (context->OnOwnerThread() || context->OwnerThreadEnded())
        return context.reset();
    // Released so that the queued task alone owns it.
    TdmTBDll *doomed = context.release();
    // Refused once the owning thread has ended; nothing of the context runs there then.
    if (!doomed->ownerQueue_->Queue([doomed] { delete doomed; }))
        delete doomed;
}

std::string TdmTBDll::LastError() const
{
    std::lock_guard lock(mem_->lock);
    return mem_->DescProtEv;
}

void TdmTBDll::SetLastError(const std::string &text)
{
    std::lock_guard lock(mem_->lock);
    mem_->DescProtEv = text;
}

int32_t TdmTBDll::TesStatus() const
{
    std::lock_guard lock(mem_->lock);
    return mem_->lasttesstatus;
}

std::string TdmTBDll::TesseraLetta() const
{
    std::lock_guard lock(mem_->lock);
    return mem_->lastTessera;
}

bool TdmTBDll::LettaBene() const
{
    std::lock_guard lock(mem_->lock);
    return mem_->letturacorretta;
}

void TdmTBDll::Start(const std::string &model, const std::string &com, bool aCrypt, bool aCheckCrc)
{
    // An unknown model throws before anything of the context changes.
    const TBadgeReaderClass *cls = FindBadgeReaderClass(model);
    if (cls == nullptr)
        throw EBadModelError("Invalid Model");
    {
        std::lock_guard lock(mem_->lock);
        // Status 1 and no good read until the new reader reports otherwise.
        mem_->lasttesstatus = 1;
        mem_->letturacorretta = false;
    }
    // The reader is created with this context as owner and goes with it.
    IBadgeReader = cls->Create(this);
    // All handlers are connected, and port and switches set, before SetActive, so events raised
    // during activation are already reported.
    IBadgeReader->OnBadCRCData = [this](TCustomBadgeReader *s) { ReaderBadCRC(s); };
    IBadgeReader->OnBadInsertBadge = [this](TCustomBadgeReader *s) { ReaderBadInsert(s); };
    IBadgeReader->OnChangedBadgeStatus = [this](TCustomBadgeReader *s, int32_t v) { ReaderStatusChanged(s, v); };
    IBadgeReader->OnFailReadBadge = [this](TCustomBadgeReader *s) { ReaderFailRead(s); };
    IBadgeReader->OnError = [this](TCustomBadgeReader *s, uint8_t c, uint8_t e, const std::string &m) {
        ReaderError(s, c, e, m);
    };
    IBadgeReader->OnReadedBadge = [this](TCustomBadgeReader *s, const std::string &t) { ReaderRead(s, t); };
    IBadgeReader->OnRestore = [this](TCustomBadgeReader *s) { ReaderRestore(s); };
    IBadgeReader->OnTimeout = [this](TCustomBadgeReader *s) { ReaderTimeout(s); };
    IBadgeReader->OnWritedBadge = [this](TCustomBadgeReader *s) { ReaderWritten(s); };
    IBadgeReader->SetCheckCRCTes(aCheckCrc);
    IBadgeReader->SetCrypt(aCrypt);
    IBadgeReader->SetCOM(com);
    IBadgeReader->SetActive(true);
}

void TdmTBDll::Stop()
{
    if (IBadgeReader != nullptr)
        IBadgeReader->SetActive(false);
}

void TdmTBDll::WriteCard(const std::string &cardcode)
{
    // The host hears of the missing reader as an error notification with "Device not active", not
    // as an exception.
    if (IBadgeReader == nullptr)
        return NotifyError(kDeviceNotActive);
    IBadgeReader->WriteCard(cardcode);
}

// Without a reader these commands do nothing and report nothing.
void TdmTBDll::StopWrite()
{
    if (IBadgeReader != nullptr)
        IBadgeReader->ResetOperation();
}

void TdmTBDll::EjectFront()
{
    if (IBadgeReader != nullptr)
        IBadgeReader->EjectCard();
}

void TdmTBDll::EjectBack()
{
    if (IBadgeReader != nullptr)
        IBadgeReader->EjectBack();
}

// The capabilities come from the reader's class; without a reader each one is false.
bool TdmTBDll::isWriter() const { return IBadgeReader != nullptr && IBadgeReader->ClassType()->IsWriter(); }

bool TdmTBDll::isCoercitivitySupported(TCoercitivity coer) const
{
    return IBadgeReader != nullptr && IBadgeReader->ClassType()->CoercitivitySupported(coer);
}

bool TdmTBDll::isTrackSupported(int32_t track) const
{
    return IBadgeReader != nullptr && IBadgeReader->ClassType()->TrackSupported(track);
}

// Defaults without a reader: operation 0, status sdTimeout, track 2, coercitivity loco, write
// timeout 0.
int32_t TdmTBDll::CurrentOperation() const { return IBadgeReader != nullptr ? IBadgeReader->CurrentOperation() : 0; }

bool TdmTBDll::Active() const { return IBadgeReader != nullptr && IBadgeReader->Active(); }

TStatiDispo TdmTBDll::Status() const { return IBadgeReader != nullptr ? IBadgeReader->Status() : sdTimeout; }

int32_t TdmTBDll::WorkingTrack() const { return IBadgeReader != nullptr ? IBadgeReader->Track() : 2; }

void TdmTBDll::SetWorkingTrack(int32_t value)
{
    if (IBadgeReader == nullptr)
        return NotifyError(kDeviceNotActive);
    IBadgeReader->SetTrack(value);
}

TCoercitivity TdmTBDll::Coercitivity() const { return IBadgeReader != nullptr ? IBadgeReader->Coercitivity() : loco; }

void TdmTBDll::SetCoercitivity(TCoercitivity value)
{
    if (IBadgeReader == nullptr)
        return NotifyError(kDeviceNotActive);
    IBadgeReader->SetCoercitivity(value);
}

int32_t TdmTBDll::TimeoutWrite() const { return IBadgeReader != nullptr ? IBadgeReader->TimeoutWrite() : 0; }

void TdmTBDll::SetTimeoutWrite(int32_t value)
{
    if (IBadgeReader == nullptr)
        return NotifyError(kDeviceNotActive);
    IBadgeReader->SetTimeoutWrite(value);
}

bool TdmTBDll::CheckCrc() const { return IBadgeReader != nullptr && IBadgeReader->CheckCRCTes(); }

// Ignored without a reader; Start sets both switches again on the new one.
void TdmTBDll::SetCheckCrc(bool value)
{
    if (IBadgeReader != nullptr)
        IBadgeReader->SetCheckCRCTes(value);
}

bool TdmTBDll::Crypt() const { return IBadgeReader != nullptr && IBadgeReader->Crypt(); }

void TdmTBDll::SetCrypt(bool value)
{
    if (IBadgeReader != nullptr)
        IBadgeReader->SetCrypt(value);
}

// A failed read clears the flag but keeps the last card: a read of a card followed by a failed
// read leaves that card with the flag false.
void TdmTBDll::Memory::SetRead(bool ok, const std::string *card)
{
    std::lock_guard guard(lock);
    if (ok && card != nullptr)
        lastTessera = *card;
    letturacorretta = ok;
}

// The post only queues the notification; the host handles it later on its own thread, and a failed
// post is not reported.
void TdmTBDll::Notify(uint32_t code, LPARAM parameter) { PostMessageW(HwndHost, MsgHost, code, parameter); }

void TdmTBDll::NotifyRead(bool ok, const std::string *card)
{
    // At once, so that between notifications the context holds the last read.
    mem_->SetRead(ok, card);
    const uint32_t code = ok ? NOTIFY_CARD_READ : NOTIFY_READ_FAILED;
    if (CallBackProc != nullptr) {
        auto notice = std::make_unique<ReadNotice>(ReadNotice{code, card != nullptr ? *card : std::string()});
        // If the post fails, the unique_ptr still owns the notice and frees it here.
        if (PostMessageW(HwndHost, kReadNotice, code, reinterpret_cast<LPARAM>(notice.get())))
            notice.release(); // Wcomp's from here on
        return;
    }
    // Window-message mode: onTaken sets this read again when the host's loop takes the message, so
    // a host asking during it sees this read even after later reads; it holds its own copy of the
    // card and a share of mem_, since the reader's string and possibly the context are gone by
    // then.
    std::function<void()> onTaken;
    if (ok)
        onTaken = [mem = mem_, card = *card] { mem->SetRead(true, &card); };
    else
        onTaken = [mem = mem_] { mem->SetRead(false, nullptr); };
    tb::PostMessageRetrieved(HwndHost, MsgHost, code, Tag, std::move(onTaken), this);
}

void TdmTBDll::NotifyError(const std::string &text)
{
    // Stored before posting, so a host that asks for LastError on this notification finds the
    // text.
    SetLastError(text);
    Notify(NOTIFY_ERROR, Tag);
}

void TdmTBDll::WcompMessage(TMessage &msg, bool &handled)
{
    if (msg.Msg == kReadNotice) {
        // The read this notification reports, just before the host hears of it.
        const std::unique_ptr<ReadNotice> notice(reinterpret_cast<ReadNotice *>(msg.LParam));
        // With reads A then B queued, mem_ holds B; A's notice sets A before its callback and B's
        // sets B again.
        mem_->SetRead(notice->code == NOTIFY_CARD_READ, &notice->card);
        msg.Msg = MsgHost;
        msg.WParam = notice->code;
        msg.LParam = Tag;
    }
    // Other messages are left unhandled for Wcomp.
    if (msg.Msg != MsgHost)
        return;
    handled = true;
    if (CallBackProc == nullptr)
        return;
    // The host may destroy this context from its callback.
    const auto alive = AliveToken();
    // The token is taken before the call, since the callback may destroy this context; the error
    // is posted only if the context still exists.
    try {
        // The host gets the context's Tag, the notification code and its parameter (Tag, or the
        // card status).
        CallBackProc(static_cast<int32_t>(Tag), static_cast<uint32_t>(msg.WParam), static_cast<uint32_t>(msg.LParam),
                     aUserData);
    } catch (const std::exception &e) {
        // A host written in C++ may throw through its callback; the error becomes a notification.
        if (*alive)
            NotifyError(e.what());
    }
}

// These events post their code with Tag as the parameter.
void TdmTBDll::ReaderBadCRC(TCustomBadgeReader *) { Notify(NOTIFY_BAD_CRC, Tag); }

void TdmTBDll::ReaderBadInsert(TCustomBadgeReader *) { Notify(NOTIFY_BAD_INSERT, Tag); }

// The status is stored before it is posted, and travels as the parameter in place of Tag.
void TdmTBDll::ReaderStatusChanged(TCustomBadgeReader *, int32_t newstato)
{
    {
        std::lock_guard lock(mem_->lock);
        mem_->lasttesstatus = newstato;
    }
    Notify(NOTIFY_CARD_STATUS, newstato);
}

void TdmTBDll::ReaderFailRead(TCustomBadgeReader *) { NotifyRead(false, nullptr); }

// The two error bytes are dropped; only the text reaches the host.
void TdmTBDll::ReaderError(TCustomBadgeReader *, uint8_t, uint8_t, const std::string &msg) { NotifyError(msg); }

void TdmTBDll::ReaderRead(TCustomBadgeReader *, const std::string &tessera) { NotifyRead(true, &tessera); }

void TdmTBDll::ReaderRestore(TCustomBadgeReader *) { Notify(NOTIFY_RESTORED, Tag); }

void TdmTBDll::ReaderTimeout(TCustomBadgeReader *) { Notify(NOTIFY_TIMEOUT, Tag); }

void TdmTBDll::ReaderWritten(TCustomBadgeReader *) { Notify(NOTIFY_WRITTEN, Tag); }
