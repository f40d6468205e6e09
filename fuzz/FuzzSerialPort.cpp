/*
 * Stands in for a serial port in a fuzz target. Each port adds itself to a file-wide list when
 * built and removes itself when destroyed, so the harness can find the newest open one. Delivered
 * bytes go into a pending buffer with a read offset: Read consumes from the offset, and Deliver
 * drops the consumed prefix before appending. Open and Close set the enabled flag and state and
 * raise the connect and disconnect events, and a hang-up makes Open throw until Back.
 */
#include "FuzzSerialPort.h"
#include "transport/DeviceChannel.h"

#include <algorithm>
#include <cstdio>

namespace {

std::vector<TFuzzSerialPort *> g_ports;

void Trace(const char *what, const uint8_t *bytes, size_t count)
{
    std::fprintf(stderr, "%s", what);
    for (size_t i = 0; i < count; ++i)
        std::fprintf(stderr, " %02X", bytes[i]);
    std::fprintf(stderr, "\n");
}

} // namespace

bool TFuzzSerialPort::trace = false;

// Takes the place of the library's device channel in a fuzz target's executable.
std::unique_ptr<TComm32> NewDeviceChannel(HWND owner, TPortSearch search)
{
    auto port = std::make_unique<TFuzzSerialPort>(owner);
    port->SetBaudRate(cbr9600);
    port->SetParity(paNone);
    port->SetDatabits(da8);
    port->SetStopbits(sb1_0);
    port->SetSearchAdapter(search == TPortSearch::UsbAdapter);
    return port;
}

TFuzzSerialPort::TFuzzSerialPort(HWND owner) : TComm32(owner) { g_ports.push_back(this); }

TFuzzSerialPort::~TFuzzSerialPort()
{
    std::erase(g_ports, this);
    // The disconnect handler is cleared first, so the Close below raises no disconnect event while
    // the port is being destroyed.
    OnDisconnect = nullptr;
    Close();
}

const std::vector<TFuzzSerialPort *> &TFuzzSerialPort::All() { return g_ports; }

TFuzzSerialPort *TFuzzSerialPort::NewestOpen()
{
    // Ports are appended in construction order, so searching from the back finds the newest
    // enabled one.
    const auto it = std::find_if(g_ports.rbegin(), g_ports.rend(), [](TFuzzSerialPort *p) { return p->Enabled(); });
    return it != g_ports.rend() ? *it : nullptr;
}

void TFuzzSerialPort::Deliver(const std::string &bytes)
{
    if (!Enabled())
        return; // a closed port receives nothing
    // Drops what was already read before appending: with pending "ABCD" and at_ 2, the buffer
    // becomes "CD" and then takes the new bytes.
    pending_.erase(0, at_);
    at_ = 0;
    pending_ += bytes;
    if (trace)
        Trace("port <", reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size());
    if (OnReceive && InQueCount() > 0)
        OnReceive(this, InQueCount());
}

void TFuzzSerialPort::LineError()
{
    if (Enabled())
        DoError(this, static_cast<int32_t>(CE_FRAME), {});
}

void TFuzzSerialPort::HangUp()
{
    if (trace)
        std::fprintf(stderr, "port hangs up\n");
    away_ = true;
    PortGone();
}

int32_t TFuzzSerialPort::InQueCount() { return Enabled() ? static_cast<int32_t>(pending_.size() - at_) : 0; }

int32_t TFuzzSerialPort::Write(const std::string &Trama)
{
    return WriteBuf(reinterpret_cast<const uint8_t *>(Trama.data()), static_cast<int32_t>(Trama.size()));
}

int32_t TFuzzSerialPort::WriteBuf(const uint8_t *Trama, int32_t len)
{
    if (!Enabled())
        return -1;
    if (trace)
        Trace("port >", Trama, static_cast<size_t>(std::max(len, 0)));
    return len;
}

int32_t TFuzzSerialPort::Read(uint8_t *Buf, int32_t count)
{
    if (!Enabled() || count <= 0)
        return 0;
    const size_t n = std::min(pending_.size() - at_, static_cast<size_t>(count));
    std::copy_n(pending_.data() + at_, n, Buf);
    at_ += n;
    return static_cast<int32_t>(n);
}

void TFuzzSerialPort::PurgeIn()
{
    pending_.clear();
    at_ = 0;
}

bool TFuzzSerialPort::Open()
{
    Close();
    if (away_)
        throw ECommError("error " + DeviceName() + " Comm port busy or not available: the line is away");
    FEnabled = true;
    FStato = vsActive;
    if (OnConnect)
        OnConnect(this, 0);
    return true;
}

void TFuzzSerialPort::Close()
{
    PurgeIn();
    // An idle port raises no disconnect, so a second Close in a row reports nothing.
    if (FStato != vsIdle && OnDisconnect)
        OnDisconnect(this, 0);
    FEnabled = false;
    FStato = vsIdle;
}
