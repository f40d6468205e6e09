#include "transport/SerialPort.h"
#include "platform/Application.h"
#include "platform/Exceptions.h"
#include "platform/Trim.h"
#include "transport/DeviceChannel.h"
#include "transport/PortWatch.h"
#include "transport/ProlificUsbCom.h"
#include "transport/SerialPortMap.h"
#include "transport/SilabUSBCOM.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <exception>

TSerialPort::TSerialPort(HWND owner, TLineErrorRule rule, TAdapterSearch search)
    : fOwner(owner), fRule(rule), fSearch(search), fPort(NewDeviceChannel(owner))
{
    fPort->SetDCBFlags(DCB_BINARY | DCB_DTR_ENABLE | DCB_RTS_ENABLE);
    fPort->SetDeviceName("");
    fPort->OnReceive = [this](TFisicVector *, int32_t) { Received(); };
    fPort->OnError = [this](TFisicVector *, int32_t errors) {
        TriggerLineError(static_cast<uint16_t>(errors), (errors & CE_BREAK) != 0 ? 1 : 0);
    };
    fPort->OnPortGone = [this](TComm32 *port) {
        if (const std::function<void()> removed = fOnRemoved)
            removed();
        else
            port->ReportPortGone();
    };
}

TSerialPort::~TSerialPort()
{
    *fAlive = false;
    fListener = nullptr;
    fWatch.reset();
    // Nothing of this object is reached from the port's events once it starts going.
    fPort->OnReceive = nullptr;
    fPort->OnError = nullptr;
    fPort->OnPortGone = nullptr;
    fPort->Close();
}

void TSerialPort::SetComNumber(int32_t value)
{
    if (value == fComNumber)
        return;
    fComNumber = value;
    // Renaming an open port reopens it on the new name.
    fPort->SetDeviceName(value > 0 ? "COM" + std::to_string(value) : std::string());
}

void TSerialPort::SetPortName(const std::string &text)
{
    const std::string name = tb::Trim(text);
    if (!name.empty() && name[0] == '/') {
        // The port is addressed by number: a device path stands for the port the map names it.
        for (const TSerialPortEntry &entry : ReadSerialPortMap())
            if (entry.DevicePath == name) {
                SetComNumber(PortNumberOf(entry.PortName));
                return;
            }
        throw ECommError("error " + name + " Comm port busy or not available: not in the serial port map");
    }
    SetComNumber(PortNumberOf(name));
}

bool TSerialPort::Open() const { return fPort->Enabled(); }

void TSerialPort::SetOpen(bool value)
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

bool TSerialPort::Reopen()
{
    if (fComNumber == 0 && fSearch != TAdapterSearch::Silab) {
        fPort->Close();
        SetComNumber(PortNumberOf(FindProlificComPort()));
    }
    if (fComNumber == 0 && fSearch != TAdapterSearch::Prolific) {
        fPort->Close();
        SetComNumber(PortNumberOf(FindSilabComPort()));
    }
    if (fComNumber == 0)
        return false;
    fPort->Close();
    try {
        SetOpen(true);
    } catch (...) {
        // Closed: tried again after the next loss is found.
    }
    return true;
}

bool TSerialPort::PutString(const std::string &s) { return fPort->Write(s) == static_cast<int32_t>(s.size()); }

int32_t TSerialPort::GetBlock(uint8_t *buf, int32_t count) { return fPort->Read(buf, count); }

void TSerialPort::Received()
{
    // Announced with a 16-bit count: a larger backlog goes in pieces, while the listener keeps
    // taking bytes. A listener may close the port or free this object.
    const std::shared_ptr<const bool> alive = fAlive;
    for (;;) {
        const int32_t waiting = fPort->InQueCount();
        if (waiting <= 0 || fListener == nullptr)
            return;
        TriggerAvail(static_cast<uint16_t>(std::min<int32_t>(waiting, 0xFFFF)));
        if (!*alive || fPort->InQueCount() >= waiting)
            return;
    }
}

void TSerialPort::TriggerAvail(uint16_t count)
{
    // A block of the usual size is taken into a buffer on the stack, without allocating.
    uint8_t small[512];
    std::vector<uint8_t> large;
    uint8_t *bytes = small;
    if (count > sizeof small) {
        large.resize(count);
        bytes = large.data();
    }
    const int32_t n = GetBlock(bytes, count);
    if (n <= 0 || fListener == nullptr)
        return;
    try {
        fListener->PortBytes(bytes, n);
    } catch (...) {
        // The port's event delivery goes on; the error is shown.
        tb::HandleApplicationException(this, std::current_exception());
    }
}

void TSerialPort::TriggerLineError(uint16_t, uint16_t)
{
    if (fListener == nullptr)
        return;
    if (fRule == TLineErrorRule::WhileAnswering && fListener->PortDeviceState() != sdAttivo)
        return;
    PostMessageW(fOwner, WMP_DEVERROR, CMD_INIT, 0);
}

void TSerialPort::WatchRemoval(std::function<void()> onRemoved)
{
    fOnRemoved = std::move(onRemoved);
    fWatch.reset();
    if (!fOnRemoved)
        return;
    try {
        fWatch =
            std::make_unique<TPortWatch>([this](const std::string &port, bool present) { PortChanged(port, present); });
    } catch (const tb::Exception &) {
        // No notices to be had from the system: a hang-up of the open port still tells.
    }
}

void TSerialPort::PortChanged(const std::string &port, bool present)
{
    // The open port watches its own presence since it opened and tells of its removal itself; a
    // notice of this watch about it may be older than the port's current line (the map changed
    // again and the port was reopened on the new line meanwhile).
    if (present || fComNumber == 0 || Open() || !SamePortName(port, PortName()))
        return;
    if (const std::function<void()> removed = fOnRemoved)
        removed();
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
