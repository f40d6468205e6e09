/*
 * Connects the port's events to the reader's protocol: received blocks go to fProto's
 * ReceiveBytes, and a line error becomes WMP_DEVERROR with CMD_INIT, posted to the protocol's
 * owner window.
 */
#include "drivers/dkw46/dmdkw46.h"
#include "drivers/dkw46/ProtKW406.h"
#include "platform/Application.h"

#include <exception>

Tdmdkw46::Tdmdkw46(HWND owner) : ApdComPort1(owner)
{
    ApdComPort1.OnTriggerAvail = [this](TApdComPort *cp, uint16_t count) { ApdComPort1TriggerAvail(cp, count); };
    ApdComPort1.OnTriggerLineError = [this](TApdComPort *cp, uint16_t error, uint16_t lineBreak) {
        ApdComPort1TriggerLineError(cp, error, lineBreak);
    };
}

void Tdmdkw46::ApdComPort1TriggerAvail(TApdComPort *CP, uint16_t Count)
{
    CP->TakeBlock(Count, [this](const uint8_t *bytes, int32_t n) {
        // Without a protocol the block is still taken from the port but is not passed on.
        if (fProto == nullptr)
            return;
        try {
            fProto->ReceiveBytes(bytes, static_cast<size_t>(n));
        } catch (...) {
            // The port's event delivery goes on; the error is shown.
            tb::HandleApplicationException(this, std::current_exception());
        }
    });
}

void Tdmdkw46::ApdComPort1TriggerLineError(TApdComPort *, uint16_t, uint16_t)
{
    // The error code and break flag are not passed on; the owner only learns that the line failed.
    if (fProto != nullptr)
        PostMessageW(fProto->Ownerhandle(), WMP_DEVERROR, CMD_INIT, 0);
}
