#include "transport/ApdComPort.h"
#include "transport/DeviceChannel.h"

#include <algorithm>
#include <cctype>
#include <climits>

TApdComPort::TApdComPort(HWND owner) : fPort(NewDeviceChannel(owner))
{
    fPort->SetDCBFlags(DCB_BINARY | DCB_DTR_ENABLE | DCB_RTS_ENABLE);
    fPort->SetDeviceName("");
    fPort->OnReceive = [this](TFisicVector *, int32_t count) { Received(count); };
    fPort->OnError = [this](TFisicVector *, int32_t errors) {
        if (auto ev = OnTriggerLineError)
            ev(this, static_cast<uint16_t>(errors), (errors & CE_BREAK) != 0 ? 1 : 0);
    };
    fPort->OnPortGone = [this](TComm32 *port) {
        if (auto ev = OnPortGone)
            ev(this);
        else
            port->ReportPortGone();
    };
}

TApdComPort::~TApdComPort()
{
    *fAlive = false;
    // Nothing of this object is reached from the port's events once it starts going.
    fPort->OnReceive = nullptr;
    fPort->OnError = nullptr;
    fPort->OnPortGone = nullptr;
}

void TApdComPort::SetComNumber(int32_t value)
{
    if (value == fComNumber)
        return;
    fComNumber = value;
    // Renaming an open port reopens it on the new name.
    fPort->SetDeviceName(value > 0 ? "COM" + std::to_string(value) : std::string());
}

bool TApdComPort::Open() const { return fPort->Enabled(); }

void TApdComPort::SetOpen(bool value)
{
    if (!value) {
        fPort->Close();
        return;
    }
    if (fPort->Enabled())
        return;
    if (fComNumber <= 0)
        throw ECommError("error Comm port busy or not available: no port number");
    fPort->Open();
}

bool TApdComPort::PutString(const std::string &s) { return fPort->Write(s) == static_cast<int32_t>(s.size()); }

int32_t TApdComPort::GetBlock(uint8_t *buf, int32_t count) { return fPort->Read(buf, count); }

void TApdComPort::Received(int32_t)
{
    // The event carries a 16-bit count: a larger backlog is announced in pieces, while the handler
    // keeps taking bytes. A handler may close the port or free this component.
    const std::shared_ptr<const bool> alive = fAlive;
    for (;;) {
        const int32_t waiting = fPort->InQueCount();
        const TTriggerAvailEvent ev = OnTriggerAvail;
        if (waiting <= 0 || !ev)
            return;
        ev(this, static_cast<uint16_t>(std::min<int32_t>(waiting, 0xFFFF)));
        if (!*alive || fPort->InQueCount() >= waiting)
            return;
    }
}

int32_t PortNumberOf(const std::string &text)
{
    size_t start = text.size();
    while (start > 0 && std::isdigit(static_cast<unsigned char>(text[start - 1])))
        --start;
    int64_t n = 0;
    for (size_t i = start; i < text.size(); ++i) {
        n = n * 10 + (text[i] - '0');
        if (n > INT32_MAX)
            return 0;
    }
    return static_cast<int32_t>(n);
}
