/*
 * Binds a protocol to a physical channel: SetVector hooks the receive, connect and disconnect
 * handlers, DoReceive drains the announced bytes into ParseData chunk by chunk, and SetEnabled and
 * TimerProc pass enabling and ticks on to the channel. On destruction the channel is unbound, and
 * freed if owned.
 */
#include "drivers/protocol.h"
#include "platform/Application.h"
#include "platform/ClassName.h"
#include "platform/Exceptions.h"

#include <algorithm>
#include <memory>
#include <typeinfo>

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
    // The delegating constructor has already bound the raw pointer, so the unique_ptr gives up
    // ownership only now; a null channel is not marked as owned.
    aVector.release();
    FOwnVettore = Vettore != nullptr;
}

TProtocol::~TProtocol()
{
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
    // Rebinding the same channel does nothing, so an owned one is not deleted while it is still
    // bound.
    if (Value == Vettore)
        return;
    if (Vettore != nullptr) {
        Vettore->OnDisconnect = nullptr;
        // An owned channel is deleted; a borrowed one stays alive with its handlers cleared and
        // its ID reset to 0.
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
        uint8_t buffer[kReadChunk];
        int32_t total = 0;
        while (total < count) {
            // For a count of 20000 the chunks are 8192, 8192 and 3616 bytes, unless a read returns
            // fewer.
            const int32_t want = std::min(count - total, kReadChunk);
            const int32_t got = Vettore->Read(buffer, want);
            if (got <= 0)
                break; // the channel had less than it announced: nothing to wait for here
            total += got;
            ParseData(buffer, got);
            if (!FEnabled || Vettore == nullptr)
                break; // the parser closed the protocol or let go of its channel
        }
    } catch (...) {
        tb::HandleApplicationException(this, std::current_exception());
    }
}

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
    // With no channel the protocol can only be disabled; otherwise FEnabled follows what the
    // channel reports after the switch, not Value.
    if (Vettore == nullptr) {
        FEnabled = false;
        return;
    }
    if (Value)
        ResetState();
    Vettore->SetEnabled(Value);
    FEnabled = Vettore->Enabled();
}

void TProtocol::TimerProc()
{
    // The tick is counted even while disabled; only the channel's timer work depends on FEnabled.
    Ticks.fetch_add(1);
    if (FEnabled && Vettore != nullptr)
        Vettore->TimerProc();
}
