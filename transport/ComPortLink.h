// The numbered serial port of a device protocol (a TApdComPort) and the one way its events reach
// the protocol: received bytes are taken in blocks (TApdComPort::TakeBlock) and handed to the
// listener, an error the listener raises while parsing is shown and the port's event delivery
// goes on, and a line error is reported to the owner window as WMP_DEVERROR (48, 0), by the rule
// the device family chose. The link closes its port when it goes.
#pragma once
#include "platform/BadgeDefs.h"
#include "transport/ApdComPort.h"

#include <cstdint>

// What a protocol on a TComPortLink hears from its port, on the thread that opened it.
class TPortListener {
public:
    virtual ~TPortListener() = default;
    // Bytes the port received.
    virtual void PortBytes(const uint8_t *bytes, int32_t count) = 0;
    // The device state the line-error rule looks at.
    virtual TStatiDispo PortDeviceState() const = 0;
};

// When a line error is reported to the owner window.
enum class TLineErrorRule {
    Always,        // whatever the device state
    WhileAnswering // only while the device answers (sdAttivo); a device not heard from has no line to spoil
};

class TComPortLink {
public:
    // A closed port, number 0, whose failure reports and line errors go to window owner.
    TComPortLink(HWND owner, TLineErrorRule rule);
    // Closes the port; nothing reaches the listener any more.
    ~TComPortLink();
    TComPortLink(const TComPortLink &) = delete;
    TComPortLink &operator=(const TComPortLink &) = delete;

    // The listener of the port's events, not owned; null: the events are dropped.
    void Attach(TPortListener *listener) { fListener = listener; }
    TApdComPort &Port() { return fPort; }
    const TApdComPort &Port() const { return fPort; }
    HWND OwnerHandle() const { return fOwner; }

    // The port's event handlers.
    void TriggerAvail(uint16_t count);
    void TriggerLineError(uint16_t error, uint16_t lineBreak);

private:
    HWND fOwner;
    TLineErrorRule fRule;
    TPortListener *fListener = nullptr;
    TApdComPort fPort;
};
