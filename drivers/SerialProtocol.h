// The base of a protocol that talks through a serial port of its own (TSerialPort): the port's
// bytes reach the family's parser (PortBytes), the port setting is the port's name, posting goes
// to the owner window, and enabling opens the port, a port that does not open leaving the
// protocol enabled but lost so that the timer keeps trying it. A family adds its parser and its
// state machine.
#pragma once
#include "framework/BadgeProtocol.h"
#include "framework/BadgeRead.h"
#include "platform/BadgeDefs.h"
#include "transport/SerialPort.h"

#include <cstdint>
#include <memory>
#include <string>

class TSerialProtocol : public TBadgeProtocol, private TPortListener {
public:
    // Posts to the window aHandle as reader aID and talks through port, which it owns.
    TSerialProtocol(int32_t aID, HWND aHandle, std::unique_ptr<TSerialPort> port);
    ~TSerialProtocol() override;

    bool Enabled() const override { return FEnabled; }
    // "COM" and the port number.
    std::string ComPort() const { return fPort->PortName(); }
    // The port a name or device path stands for (TSerialPort::SetPortName); an open port is
    // reopened on it.
    void SetComPort(const std::string &value) override { fPort->SetPortName(value); }
    TSerialPort &Port() const { return *fPort; }

protected:
    // The bytes the port received, on the thread that opened it.
    void PortBytes(const uint8_t *bytes, int32_t count) override = 0;
    // The device state the port's line-error rule looks at.
    TStatiDispo PortDeviceState() const override { return StatoLettore(); }
    void Post(UINT msg, WPARAM wParam, LPARAM lParam) { PostMessageW(Ownerhandle, msg, wParam, lParam); }
    // Enabled from now on, and the port opened; a port that does not open leaves the device lost
    // (WMP_TIMEOUT once) and an opening error is passed on.
    void OpenEnabled();
    // Stops the port's events reaching this object; every family's destructor calls it first, so
    // that nothing reaches a half-destroyed protocol.
    void Detach() { fPort->Attach(nullptr); }

    int32_t fId;
    bool FEnabled = false;
    std::unique_ptr<TSerialPort> fPort;
};
