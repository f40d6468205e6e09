// The data module of the LSW-71 protocol: it owns the serial port component and hands what the
// port reports (received bytes, line errors) to the protocol, on the library's main thread.
#pragma once
#include "platform/BadgeDefs.h"
#include "transport/ApdComPort.h"

#include <cstdint>

class TProtKX4800;

class Tdmkx4800 {
public:
    // The port is closed, port number 0; its failure reports go to window owner.
    explicit Tdmkx4800(HWND owner);
    // Closes the port.
    ~Tdmkx4800();
    Tdmkx4800(const Tdmkx4800 &) = delete;
    Tdmkx4800 &operator=(const Tdmkx4800 &) = delete;

    // Reads Count received bytes and passes them to the protocol's parser.
    void ApdComPort1TriggerAvail(TApdComPort *CP, uint16_t Count);
    // A line error while the device answers: WMP_DEVERROR (48, 0) to the protocol's window.
    void ApdComPort1TriggerLineError(TApdComPort *CP, uint16_t Error, uint16_t LineBreak);

    // The protocol that receives the events; not owned.
    TProtKX4800 *fProto = nullptr;
    TApdComPort ApdComPort1;
};
