// The serial port of one DKW-46 reader: the port component and the handlers that hand its received
// bytes and line errors to the reader's protocol. Each reader has its own, so that readers on
// different ports never see each other's bytes.
#pragma once
#include "transport/ApdComPort.h"

#include <cstdint>

class TProtKW406;

class Tdmdkw46 {
public:
    // A closed port whose failures are reported to window owner.
    explicit Tdmdkw46(HWND owner);
    Tdmdkw46(const Tdmdkw46 &) = delete;
    Tdmdkw46 &operator=(const Tdmdkw46 &) = delete;

    // The protocol that receives the port's events; not owned, none while null.
    TProtKW406 *fProto = nullptr;
    TApdComPort ApdComPort1;

private:
    // Reads Count bytes and passes them to the protocol.
    void ApdComPort1TriggerAvail(TApdComPort *CP, uint16_t Count);
    // Posts WMP_DEVERROR (48, 0) to the protocol's owner window.
    void ApdComPort1TriggerLineError(TApdComPort *CP, uint16_t Error, uint16_t LineBreak);
};
