#include "context/ReaderContext.h"
#include "platform/Application.h"
#include "platform/LibrarySync.h"
#include "platform/Windows.h"

namespace {
const char *const kDeviceNotActive = "Device not active";
// Carries a read result to Wcomp in callback mode: LParam a ReadNotice, owned by Wcomp.
constexpr UINT kReadNotice = WM_USER + 0x410;
} // namespace

TReaderContext::TReaderContext(tb::TComponent *owner)
    : tb::TComponent(owner), Wcomp(new TWindowedComponent(this)), ownerThread_(std::this_thread::get_id()),
      ownerQueue_(ThreadSyncQueueShared())
{
    Wcomp->OnMessage = [this](TMessage &msg, bool &handled) { WcompMessage(msg, handled); };
    Wcomp->OnDropped = [](const MSG &msg) {
        if (msg.message == kReadNotice)
            delete reinterpret_cast<ReadNotice *>(msg.lParam);
    };
}

TReaderContext::~TReaderContext()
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

void TReaderContext::Destroy(std::unique_ptr<TReaderContext> context)
{
    if (!context)
        return;
    if (context->OnOwnerThread() || context->OwnerThreadEnded())
        return context.reset();
    TReaderContext *doomed = context.release();
    // Refused once the owning thread has ended; nothing of the context runs there then.
    if (!doomed->ownerQueue_->Queue([doomed] { delete doomed; }))
        delete doomed;
}

std::string TReaderContext::LastError() const
{
    std::lock_guard lock(mem_->lock);
    return mem_->DescProtEv;
}

void TReaderContext::SetLastError(const std::string &text)
{
    std::lock_guard lock(mem_->lock);
    mem_->DescProtEv = text;
}

int32_t TReaderContext::TesStatus() const
{
    std::lock_guard lock(mem_->lock);
    return mem_->lasttesstatus;
}

std::string TReaderContext::TesseraLetta() const
{
    std::lock_guard lock(mem_->lock);
    return mem_->lastTessera;
}

bool TReaderContext::LettaBene() const
{
    std::lock_guard lock(mem_->lock);
    return mem_->letturacorretta;
}

void TReaderContext::Start(const std::string &model, const std::string &com, bool aCrypt, bool aCheckCrc)
{
    const TBadgeFamily *family = FindBadgeReaderClass(model);
    if (family == nullptr)
        throw EBadModelError("Invalid Model");
    {
        std::lock_guard lock(mem_->lock);
        mem_->lasttesstatus = 1;
        mem_->letturacorretta = false;
    }
    IBadgeReader = family->NewReader(this);
    ConnectEvents(*IBadgeReader);
    IBadgeReader->SetCheckCRCTes(aCheckCrc);
    IBadgeReader->SetCrypt(aCrypt);
    IBadgeReader->SetCOM(com);
    IBadgeReader->SetActive(true);
}

void TReaderContext::ConnectEvents(TCustomBadgeReader &reader)
{
    const auto post = [this](uint32_t code) { return [this, code](TCustomBadgeReader *) { Notify(code, Tag); }; };
    reader.OnBadCRCData = post(NOTIFY_BAD_CRC);
    reader.OnBadInsertBadge = post(NOTIFY_BAD_INSERT);
    reader.OnRestore = post(NOTIFY_RESTORED);
    reader.OnTimeout = post(NOTIFY_TIMEOUT);
    reader.OnWritedBadge = post(NOTIFY_WRITTEN);
    reader.OnReadedBadge = [this](TCustomBadgeReader *, const std::string &card) { NotifyRead(true, &card); };
    reader.OnFailReadBadge = [this](TCustomBadgeReader *) { NotifyRead(false, nullptr); };
    reader.OnError = [this](TCustomBadgeReader *, uint8_t, uint8_t, const std::string &text) { NotifyError(text); };
    // The card status is remembered, and travels as the notification's parameter.
    reader.OnChangedBadgeStatus = [this](TCustomBadgeReader *, int32_t status) {
        {
            std::lock_guard lock(mem_->lock);
            mem_->lasttesstatus = status;
        }
        Notify(NOTIFY_CARD_STATUS, status);
    };
}

void TReaderContext::Stop()
{
    if (IBadgeReader != nullptr)
        IBadgeReader->SetActive(false);
}

TCustomBadgeReader &TReaderContext::Reader() const
{
    if (IBadgeReader == nullptr)
        throw tb::Exception(kDeviceNotActive);
    return *IBadgeReader;
}

void TReaderContext::Memory::SetRead(bool ok, const std::string *card)
{
    std::lock_guard guard(lock);
    if (ok && card != nullptr)
        lastTessera = *card;
    letturacorretta = ok;
}

void TReaderContext::Notify(uint32_t code, LPARAM parameter) { PostMessageW(HwndHost, MsgHost, code, parameter); }

void TReaderContext::NotifyRead(bool ok, const std::string *card)
{
    // At once, so that between notifications the context holds the last read.
    mem_->SetRead(ok, card);
    const uint32_t code = ok ? NOTIFY_CARD_READ : NOTIFY_READ_FAILED;
    if (CallBackProc != nullptr) {
        auto notice = std::make_unique<ReadNotice>(ReadNotice{code, card != nullptr ? *card : std::string()});
        if (PostMessageW(HwndHost, kReadNotice, code, reinterpret_cast<LPARAM>(notice.get())))
            notice.release(); // Wcomp's from here on
        return;
    }
    std::function<void()> onTaken;
    if (ok)
        onTaken = [mem = mem_, card = *card] { mem->SetRead(true, &card); };
    else
        onTaken = [mem = mem_] { mem->SetRead(false, nullptr); };
    tb::PostMessageRetrieved(HwndHost, MsgHost, code, Tag, std::move(onTaken), this);
}

void TReaderContext::NotifyError(const std::string &text)
{
    SetLastError(text);
    Notify(NOTIFY_ERROR, Tag);
}

void TReaderContext::WcompMessage(TMessage &msg, bool &handled)
{
    if (msg.Msg == kReadNotice) {
        // The read this notification reports, just before the host hears of it.
        const std::unique_ptr<ReadNotice> notice(reinterpret_cast<ReadNotice *>(msg.LParam));
        mem_->SetRead(notice->code == NOTIFY_CARD_READ, &notice->card);
        msg.Msg = MsgHost;
        msg.WParam = notice->code;
        msg.LParam = Tag;
    }
    if (msg.Msg != MsgHost)
        return;
    handled = true;
    if (CallBackProc == nullptr)
        return;
    // The host may destroy this context from its callback.
    const auto alive = AliveToken();
    try {
        CallBackProc(static_cast<int32_t>(Tag), static_cast<uint32_t>(msg.WParam), static_cast<uint32_t>(msg.LParam),
                     aUserData);
    } catch (const std::exception &e) {
        // A host written in C++ may throw through its callback; the error becomes a notification.
        if (*alive)
            NotifyError(e.what());
    }
}
