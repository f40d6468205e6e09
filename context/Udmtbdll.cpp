#include "context/Udmtbdll.h"
#include "platform/Application.h"
#include "platform/LibrarySync.h"

namespace {
const char *const kDeviceNotActive = "Device not active";
}

TdmTBDll::TdmTBDll(tb::TComponent *owner)
    : tb::TComponent(owner), Wcomp(new TWindowedComponent(this)), ownerThread_(std::this_thread::get_id()),
      ownerQueue_(ThreadSyncQueueShared())
{
    Wcomp->OnMessage = [this](TMessage &msg, bool &handled) { WcompMessage(msg, handled); };
}

TdmTBDll::~TdmTBDll()
{
    if (IBadgeReader != nullptr) {
        try {
            IBadgeReader->SetActive(false);
        } catch (...) {
            tb::HandleApplicationException(this, std::current_exception());
        }
    }
    // The reader and Wcomp go with the owned components.
}

void TdmTBDll::Destroy(std::unique_ptr<TdmTBDll> context)
{
    if (!context)
        return;
    if (context->OnOwnerThread() || context->OwnerThreadEnded())
        return context.reset();
    TdmTBDll *doomed = context.release();
    // Refused once the owning thread has ended; nothing of the context runs there then.
    if (!doomed->ownerQueue_->Queue([doomed] { delete doomed; }))
        delete doomed;
}

std::string TdmTBDll::LastError() const
{
    std::lock_guard lock(dataLock_);
    return DescProtEv;
}

void TdmTBDll::SetLastError(const std::string &text)
{
    std::lock_guard lock(dataLock_);
    DescProtEv = text;
}

int32_t TdmTBDll::TesStatus() const
{
    std::lock_guard lock(dataLock_);
    return lasttesstatus;
}

std::string TdmTBDll::TesseraLetta() const
{
    std::lock_guard lock(dataLock_);
    return lastTessera;
}

bool TdmTBDll::LettaBene() const
{
    std::lock_guard lock(dataLock_);
    return letturacorretta;
}

void TdmTBDll::Start(const std::string &model, const std::string &com, bool aCrypt, bool aCheckCrc)
{
    const TBadgeReaderClass *cls = FindBadgeReaderClass(model);
    if (cls == nullptr)
        throw EBadModelError("Invalid Model");
    {
        std::lock_guard lock(dataLock_);
        lasttesstatus = 1;
        letturacorretta = false;
    }
    IBadgeReader = cls->Create(this);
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
    if (IBadgeReader == nullptr)
        return NotifyError(kDeviceNotActive);
    IBadgeReader->WriteCard(cardcode);
}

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

bool TdmTBDll::isWriter() const { return IBadgeReader != nullptr && IBadgeReader->ClassType()->IsWriter(); }

bool TdmTBDll::isCoercitivitySupported(TCoercitivity coer) const
{
    return IBadgeReader != nullptr && IBadgeReader->ClassType()->CoercitivitySupported(coer);
}

bool TdmTBDll::isTrackSupported(int32_t track) const
{
    return IBadgeReader != nullptr && IBadgeReader->ClassType()->TrackSupported(track);
}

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

void TdmTBDll::Notify(uint32_t code, LPARAM parameter) { PostMessageW(HwndHost, MsgHost, code, parameter); }

void TdmTBDll::NotifyError(const std::string &text)
{
    SetLastError(text);
    Notify(NOTIFY_ERROR, Tag);
}

void TdmTBDll::WcompMessage(TMessage &msg, bool &handled)
{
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

void TdmTBDll::ReaderBadCRC(TCustomBadgeReader *) { Notify(NOTIFY_BAD_CRC, Tag); }

void TdmTBDll::ReaderBadInsert(TCustomBadgeReader *) { Notify(NOTIFY_BAD_INSERT, Tag); }

void TdmTBDll::ReaderStatusChanged(TCustomBadgeReader *, int32_t newstato)
{
    {
        std::lock_guard lock(dataLock_);
        lasttesstatus = newstato;
    }
    Notify(NOTIFY_CARD_STATUS, newstato);
}

void TdmTBDll::ReaderFailRead(TCustomBadgeReader *)
{
    {
        std::lock_guard lock(dataLock_);
        letturacorretta = false;
    }
    Notify(NOTIFY_READ_FAILED, Tag);
}

void TdmTBDll::ReaderError(TCustomBadgeReader *, uint8_t, uint8_t, const std::string &msg) { NotifyError(msg); }

void TdmTBDll::ReaderRead(TCustomBadgeReader *, const std::string &tessera)
{
    {
        std::lock_guard lock(dataLock_);
        lastTessera = tessera;
        letturacorretta = true;
    }
    Notify(NOTIFY_CARD_READ, Tag);
}

void TdmTBDll::ReaderRestore(TCustomBadgeReader *) { Notify(NOTIFY_RESTORED, Tag); }

void TdmTBDll::ReaderTimeout(TCustomBadgeReader *) { Notify(NOTIFY_TIMEOUT, Tag); }

void TdmTBDll::ReaderWritten(TCustomBadgeReader *) { Notify(NOTIFY_WRITTEN, Tag); }
