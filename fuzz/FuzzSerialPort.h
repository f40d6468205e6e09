// The serial ports of a fuzz target. FuzzSerialPort.cpp defines NewDeviceChannel, so the target's
// executable takes it in place of the library's: every serial channel a family makes, under its
// protocol or in its data module's port component, is a TFuzzSerialPort. Such a port opens
// without a device, takes and drops what is written, and the harness delivers bytes, line errors,
// hang-ups and returns through the events a real port raises.
#pragma once
#include "transport/SerialChannel.h"

#include <cstdint>
#include <string>
#include <vector>

class TFuzzSerialPort : public TComm32 {
public:
    explicit TFuzzSerialPort(HWND owner);
    ~TFuzzSerialPort() override;

    // Prints what every port sends and receives on standard error (for reading what a seed does).
    static bool trace;

    // The ports alive now, oldest first.
    static const std::vector<TFuzzSerialPort *> &All();
    // The newest open port, or null.
    static TFuzzSerialPort *NewestOpen();

    // Bytes arriving: they wait in the port and its receive event announces them.
    void Deliver(const std::string &bytes);
    // A line error (framing) through the error event.
    void LineError();
    // The line hangs up: the port closes, reports it as a real port does, and opens again only
    // after Back.
    void HangUp();
    void Back() { away_ = false; }

    int32_t InQueCount() override;
    int32_t OutQueCount() override { return 0; }
    int32_t Write(const std::string &Trama) override;
    int32_t WriteBuf(const uint8_t *Trama, int32_t len) override;
    int32_t Read(uint8_t *Buf, int32_t count) override;
    void PurgeIn() override;
    void PurgeOut() override {}
    // Opens at once; raises as a missing port does while the line is away.
    bool Open() override;
    void Close() override;
    bool OpenPort() override { return true; }
    void ClosePort() override {}

private:
    std::string pending_;
    size_t at_ = 0;
    bool away_ = false;
};
