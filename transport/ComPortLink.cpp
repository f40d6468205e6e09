/*
 * Connects a TApdComPort's events to the attached listener: received bytes go to PortBytes in
 * blocks, an exception from the listener is shown rather than passed back to the port, and a line
 * error becomes a WMP_DEVERROR post that the link's rule filters.
 */
#include "transport/ComPortLink.h"
#include "platform/Application.h"

#include <exception>

TComPortLink::TComPortLink(HWND owner, TLineErrorRule rule) : fOwner(owner), fRule(rule), fPort(owner)
{
    fPort.OnTriggerAvail = [this](TApdComPort *, uint16_t count) { TriggerAvail(count); };
    fPort.OnTriggerLineError = [this](TApdComPort *, uint16_t error, uint16_t lineBreak) {
        TriggerLineError(error, lineBreak);
    };
}

TComPortLink::~TComPortLink()
{
    // Handlers are detached before the port closes, so events raised during closing reach neither
    // this link nor its listener.
    fListener = nullptr;
    fPort.OnTriggerAvail = nullptr;
    fPort.OnTriggerLineError = nullptr;
    fPort.SetOpen(false);
}

void TComPortLink::TriggerAvail(uint16_t count)
{
    fPort.TakeBlock(count, [this](const uint8_t *bytes, int32_t n) {
        if (fListener == nullptr)
            return;
        try {
            fListener->PortBytes(bytes, n);
        } catch (...) {
            // The port's event delivery goes on; the error is shown.
            tb::HandleApplicationException(this, std::current_exception());
        }
    });
}

void TComPortLink::TriggerLineError(uint16_t, uint16_t)
{
    if (fListener == nullptr)
        return;
    if (fRule == TLineErrorRule::WhileAnswering && fListener->PortDeviceState() != sdAttivo)
        return;
    PostMessageW(fOwner, WMP_DEVERROR, CMD_INIT, 0);
}
