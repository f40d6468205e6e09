// The serial port of a device protocol, named by its port name (COM5) or by a device path, which
// the serial port map turns into the port name once, when it is given. It opens only when asked,
// sends strings, takes received bytes in blocks to its listener, reports line errors to the
// owner window by the rule of its device family, and reopens itself after a loss, looking for
// the family's USB-serial adapter while it has no port.
// Line: 9600 bit/s, 8 data bits, no parity, one stop bit, no flow control, DTR and RTS raised
// while open. Failures of an open port (a hang-up, a failed write) are reported to the owner
// window as WMP_PROTERROR, like every serial channel's; a port that goes away closes itself.
// Everything runs on the thread that opened the port.
#pragma once
#include "platform/BadgeDefs.h"
#include "transport/SerialChannel.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class TPortWatch;

// What a protocol hears from its port, on the thread that opened it.
class TPortListener {
public:
    virtual ~TPortListener() = default;
    // Bytes the port received.
    virtual void PortBytes(const uint8_t *bytes, int32_t count) = 0;
    // The device state the line-error rule looks at.
    virtual TStatiDispo PortDeviceState() const = 0;
};

// When a line error is reported to the owner window as WMP_DEVERROR (48, 0).
enum class TLineErrorRule {
    Always,        // whatever the device state
    WhileAnswering // only while the device answers (sdAttivo); a device not heard from has no line to spoil
};

// Where a port without a number looks for its device when it is reopened.
enum class TAdapterSearch {
    Silab,            // FindSilabComPort
    Prolific,         // FindProlificComPort
    ProlificThenSilab // a Prolific adapter, else FindSilabComPort's
};

class TSerialPort {
public:
    // Closed, port number 0; failure reports and line errors go to window owner.
    TSerialPort(HWND owner, TLineErrorRule rule, TAdapterSearch search);
    // Closes the port; nothing reaches the listener any more.
    ~TSerialPort();
    TSerialPort(const TSerialPort &) = delete;
    TSerialPort &operator=(const TSerialPort &) = delete;

    // The listener of the port's events, not owned; null: the events are dropped.
    void Attach(TPortListener *listener) { fListener = listener; }
    HWND OwnerHandle() const { return fOwner; }

    int32_t ComNumber() const { return fComNumber; }
    // Setting a new number while open closes the port and opens it on the new number (which may
    // raise, leaving it closed).
    void SetComNumber(int32_t value);
    // "COM" and the port number.
    std::string PortName() const { return "COM" + std::to_string(fComNumber); }
    // The port a text names, trimmed: a device path ("/...") stands for the port the serial port
    // map gives it, looked up now; a path the map lacks raises ECommError and leaves the port as
    // it was. Any other text names the port of its trailing number (0, no port, without one).
    void SetPortName(const std::string &text);

    bool Open() const;
    // Opening port 0, or a port that is missing or busy, raises ECommError and leaves it closed.
    void SetOpen(bool value);
    // Closes the port and opens it again, looking for the family's adapter first while the port
    // has no number. False when there is still no port to open (nothing was tried); an opening
    // that fails leaves the port closed, to be tried again.
    bool Reopen();

    // Sends s; false when the port is closed or failed (the failure is reported to the owner).
    bool PutString(const std::string &s);
    // Copies up to count received bytes into buf; the number copied.
    int32_t GetBlock(uint8_t *buf, int32_t count);

    // The port's event handlers: bytes waiting (taken in blocks of at most 65535 to the listener;
    // an error the listener raises is shown and the port's events go on), and a line error.
    void TriggerAvail(uint16_t count);
    void TriggerLineError(uint16_t error, uint16_t lineBreak);

    // Called when the port leaves the system: its open line hung up or its map entry went, or,
    // while closed, its port name left the serial port map. Setting it starts a watch of the map
    // (without one, when the system offers none, a hang-up of the open port still tells).
    // Without a handler an open port that goes away is reported once to the owner window.
    void WatchRemoval(std::function<void()> onRemoved);

private:
    void Received();
    void PortChanged(const std::string &port, bool present);

    HWND fOwner;
    TLineErrorRule fRule;
    TAdapterSearch fSearch;
    TPortListener *fListener = nullptr;
    std::unique_ptr<TComm32> fPort;
    int32_t fComNumber = 0;
    std::function<void()> fOnRemoved;
    std::unique_ptr<TPortWatch> fWatch;
    std::shared_ptr<bool> fAlive = std::make_shared<bool>(true);
};

// The number formed by the decimal digits at the end of text: 12 for "COM12" and for "12"; 0 when
// text does not end in a digit (or the number does not fit).
int32_t PortNumberOf(const std::string &text);
