#include "drivers/protocol.h"
#include "platform/Application.h"
#include "platform/ClassName.h"
#include "platform/Exceptions.h"

#include <algorithm>
#include <memory>
#include <typeinfo>

// ---------------------------------------------------------------------------------------------
// TStdDisp

TStdDisp::TStdDisp(int32_t addr) : address(addr) {}

TStdDisp::~TStdDisp() { PurgeTele(); }

void TStdDisp::TimerProc() { Ticks.fetch_add(1); }

void TStdDisp::PurgeTele()
{
    std::lock_guard lock(teleLock_);
    while (!Tele.empty()) {
        TTelegram *last = Tele.back();
        Tele.pop_back();
        delete last;
    }
}

void TStdDisp::AddTele(TTelegram *p)
{
    std::lock_guard lock(teleLock_);
    if (std::find(Tele.begin(), Tele.end(), p) == Tele.end())
        Tele.push_back(p);
}

int32_t TStdDisp::GetTeleCount()
{
    std::lock_guard lock(teleLock_);
    return static_cast<int32_t>(Tele.size());
}

std::vector<TTelegram *> &TStdDisp::GetTele()
{
    teleLock_.lock();
    return Tele;
}

void TStdDisp::ReleaseTele() { teleLock_.unlock(); }

// ---------------------------------------------------------------------------------------------
// TProtocol

TProtocol::TProtocol(int32_t aID, HWND aHWND, TFisicVector *aVector) : TBadgeProtocol(aHWND), fID(aID)
{
    if (fCfgFile.empty())
        fCfgFile = tb::ProgramPath();
    SetVector(aVector);
}

TProtocol::TProtocol(int32_t aID, HWND aHWND, std::unique_ptr<TFisicVector> aVector)
    : TProtocol(aID, aHWND, aVector.get())
{
    aVector.release();
    FOwnVettore = Vettore != nullptr;
}

TProtocol::~TProtocol()
{
    ClearDispList();
    // Unbinds the channel so that it never calls into a freed protocol; an owned one is freed.
    TProtocol::SetVector(nullptr);
}

std::string TProtocol::ConfigSection() const
{
    if (!fCfgSection.empty())
        return fCfgSection;
    return tb::ClassName(typeid(*this)) + std::to_string(fID);
}

void TProtocol::SetVector(TFisicVector *Value)
{
    if (Value == Vettore)
        return;
    if (Vettore != nullptr) {
        Vettore->OnDisconnect = nullptr;
        if (FOwnVettore) {
            delete Vettore;
        } else {
            Vettore->OnReceive = nullptr;
            Vettore->OnConnect = nullptr;
            Vettore->SetID(0);
        }
    }
    Vettore = Value;
    if (Vettore == nullptr)
        return;
    Vettore->SetID(fID);
    Vettore->OnReceive = [this](TFisicVector *sender, int32_t count) { DoReceive(sender, count); };
    Vettore->OnConnect = [this](TFisicVector *sender, int32_t error) { DoConnect(sender, error); };
    Vettore->OnDisconnect = [this](TFisicVector *sender, int32_t error) { DoDisconnect(sender, error); };
}

void TProtocol::DoReceive(TFisicVector *, int32_t count)
{
    if (!FEnabled || count <= 0 || Vettore == nullptr)
        return;
    try {
        int32_t total = 0;
        while (total < count) {
            const int32_t want = std::min(count - total, kReadChunk);
            const int32_t got = Vettore->Read(BufferRic, want);
            if (got <= 0)
                break; // the channel had less than it announced: nothing to wait for here
            total += got;
            ParseData(BufferRic, got);
            if (!FEnabled || Vettore == nullptr)
                break; // the parser closed the protocol or let go of its channel
        }
    } catch (...) {
        tb::HandleApplicationException(this, std::current_exception());
    }
}

int32_t TProtocol::NextTrama(TStdDisp *Disp)
{
    const int32_t n = Disp->NumTrama;
    Disp->NumTrama = n >= 255 ? 1 : n + 1;
    return n;
}

std::string TProtocol::GetInfoText() { return {}; }

bool TProtocol::SendTrama(const std::string &Trama)
{
    if (Vettore == nullptr)
        return false;
    return Vettore->Write(Trama) == static_cast<int32_t>(Trama.size());
}

void TProtocol::DoConnect(TFisicVector *Sender, int32_t Error)
{
    if (OnConnect)
        OnConnect(Sender, Error);
}

void TProtocol::DoDisconnect(TFisicVector *Sender, int32_t Error)
{
    if (OnDisconnect)
        OnDisconnect(Sender, Error);
}

void TProtocol::SetEnabled(bool Value)
{
    if (Value == FEnabled)
        return;
    if (Vettore == nullptr) {
        FEnabled = false;
        return;
    }
    if (Value)
        ResetState();
    Vettore->SetEnabled(Value);
    FEnabled = Vettore->Enabled();
}

int32_t TProtocol::SendCommand(TStdDisp *, uint8_t, const uint8_t *, uint8_t, int32_t) { return -1; }

int32_t TProtocol::SetCustomData(int32_t, void *, int32_t) { return -1; }

int32_t TProtocol::GetCustomData(int32_t, void *, int32_t) { return -1; }

void TProtocol::TimerProc()
{
    Ticks.fetch_add(1);
    if (FEnabled && Vettore != nullptr)
        Vettore->TimerProc();
}

TStdDisp *TProtocol::MakeDesc(int32_t addr)
{
    auto *disp = new TStdDisp(addr);
    disp->Protocol = this;
    return disp;
}

bool TProtocol::InsertDesc(TStdDisp *disp)
{
    disp->Protocol = this;
    Disps.push_back(disp);
    return true;
}

bool TProtocol::RemoveDesc(TStdDisp *disp)
{
    const int32_t index = DispIndex(disp);
    if (index < 0)
        return false;
    DeleteDesc(index);
    return true;
}

bool TProtocol::RemoveDescAddress(int32_t addr)
{
    TStdDisp *disp = FindDisp(addr);
    return disp != nullptr && RemoveDesc(disp);
}

void TProtocol::DeleteDesc(int32_t index)
{
    TStdDisp *disp = GetDisp(index);
    if (index == DispAct)
        DispAct = -1;
    Disps.erase(Disps.begin() + index);
    delete disp;
}

void TProtocol::ClearDispList()
{
    for (int32_t i = DispCount() - 1; i >= 0; --i)
        DeleteDesc(i);
}

TStdDisp *TProtocol::FindDisp(int32_t addr) const
{
    for (TStdDisp *disp : Disps)
        if (disp->address == addr)
            return disp;
    return nullptr;
}

int32_t TProtocol::DispIndex(const TStdDisp *Disp) const
{
    const auto it = std::find(Disps.begin(), Disps.end(), Disp);
    return it == Disps.end() ? -1 : static_cast<int32_t>(it - Disps.begin());
}

TStdDisp *TProtocol::GetDisp(int32_t index) const
{
    if (index < 0 || index >= DispCount())
        throw tb::EListError("List index out of bounds (" + std::to_string(index) + ")");
    return Disps[static_cast<size_t>(index)];
}
