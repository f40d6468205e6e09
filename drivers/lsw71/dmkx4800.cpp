/*
 * Wires the port component's events to the protocol in fProto: received bytes go to its parser,
 * and a line error while the device is active posts WMP_DEVERROR to the protocol's window.
 */
#include "drivers/lsw71/dmkx4800.h"
#include "drivers/lsw71/ProtoKX4800.h"

Tdmkx4800::Tdmkx4800(HWND owner) : ApdComPort1(owner)
{
    ApdComPort1.OnTriggerAvail = [this](TApdComPort *cp, uint16_t count) { ApdComPort1TriggerAvail(cp, count); };
    ApdComPort1.OnTriggerLineError = [this](TApdComPort *cp, uint16_t error, uint16_t lineBreak) {
        ApdComPort1TriggerLineError(cp, error, lineBreak);
    };
}

Tdmkx4800::~Tdmkx4800()
{
    ApdComPort1.OnTriggerAvail = nullptr;
    ApdComPort1.OnTriggerLineError = nullptr;
    ApdComPort1.SetOpen(false);
}

void Tdmkx4800::ApdComPort1TriggerAvail(TApdComPort *CP, uint16_t Count)
{
    // While no protocol is attached, the received bytes are still taken from the port and dropped.
    CP->TakeBlock(Count, [this](const uint8_t *bytes, int32_t n) {
        if (fProto != nullptr)
            fProto->ParseData(bytes, n);
    });
}

void Tdmkx4800::ApdComPort1TriggerLineError(TApdComPort *, uint16_t, uint16_t)
{
    if (fProto != nullptr && fProto->StatoLettore() == sdAttivo)
        PostMessageW(fProto->OwnerHandle(), WMP_DEVERROR, CMD_INIT, 0);
}
