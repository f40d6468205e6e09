// The line protocol of the EN-20 motorised encoder.
//
// Every command goes out as STX, text, ETX, BCC (the XOR of the text and the ETX). The device
// accepts it with ACK (or refuses it with NAK); the host then asks for the reply with ENQ and the
// device answers with a frame of the same layout: "P" (done) or "N" (refused), the command code,
// one byte not interpreted, two digits (card status, or the device's error code) and the data.
// One exchange runs at a time; commands issued meanwhile wait in PendingTrame. The timer polls
// the card status when idle, times out unanswered exchanges (9 ticks waiting for ACK, 72 for the
// reply), retransmits three times and then gives the device up. A read or write request made
// while no card is present is armed and fired when a card arrives.
#pragma once
#include "drivers/protocol.h"
#include "platform/BadgeDefs.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

class TEn20Protocol : public TProtocol {
public:
    // Talks through aChannel, which it owns; its reports, like every message of the protocol, go
    // to the window aHandle.
    TEn20Protocol(int32_t aID, HWND aHandle, std::unique_ptr<TFisicVector> aChannel);
    ~TEn20Protocol() override;

    // The XOR of every byte of s, starting from 0.
    static uint8_t XorChecksum(const std::string &s);
    // STX, text, ETX and the check byte.
    static std::string MakeFrame(const std::string &text);

    // Command texts (the bytes between STX and ETX).
    static std::string LedCommand(bool led1, bool led2, bool led3, bool led4);
    static std::string BuzzerCommand(uint8_t numBeeps);
    static std::string RetryCommand(uint8_t num);
    static std::string ReadCommand(int32_t track);
    static std::string WriteCommand(const std::string &data, int32_t track);

    void ParseData(const uint8_t *Buffer, int32_t count) override;
    // Disabling turns the LEDs off before the port closes (the port sends what is queued before it
    // closes); enabling resets the state, opens the port (may raise) and sends the framed DLE EOT.
    void SetEnabled(bool Value) override;
    void TimerProc() override;
    void ResetState() override;

    // Device operations. Each queues its command (sent at once when no exchange is open), except
    // a read or write while no card is present, which arms the request instead.
    void Inizializza();
    void ReadTessera(int32_t track) override;
    void WriteTessera(const std::string &data, int32_t track) override;
    void EjectTessera() override;
    void EjectBack() override;
    void CaptureTessera();
    void SetLed(bool led1, bool led2, bool led3, bool led4);
    void SetBuzzer(uint8_t numBeeps);
    void SetReadWriteRetry(uint8_t num);

    std::string ComPort() const;
    // Passes the name to the channel (which reopens an open port, and may raise).
    void SetComPort(const std::string &value) override;
    std::string LastTessera() const { return fTessera; }
    uint8_t StatoTessera() const { return fStatotessera; }
    std::string Version() const { return fVersion; }
    // The request a card's arrival fires: read (54) or write (55).
    int32_t CurrentOperation() const override { return fRequestOperation; }

    static constexpr int32_t kRxSize = 201;    // BufferRx indices 0 to 200
    static constexpr int32_t kAckTicks = 9;    // waiting for ACK
    static constexpr int32_t kReplyTicks = 72; // waiting for the reply
    static constexpr int32_t kPollTicks = 250 / 55;

protected:
    // Sends text framed now when no exchange is open and nothing waits, else queues it.
    void QueueCommand(const std::string &text);
    // The timer's turn to talk: initialises the device, or sends the oldest queued command, or
    // asks for the card status.
    void Poll();
    // Handles the reply frame held in BufferRx[1 .. CountRx]; may raise for digits that are not
    // a number.
    void ProcessReply();
    // The data of the reply frame: from its sixth byte to the one before the ETX.
    std::string ExtractTessera() const;
    void EndExchange();
    // Starts the device over on a port that has just opened: the state reset and the framed DLE EOT.
    void Restart();
    void Post(UINT msg, WPARAM wParam, LPARAM lParam);
    // A new track sets the request back to read and lights LED 4. TimeoutWrite: seconds an armed
    // write waits for a card; 0 waits for ever.
    void SettingsChanged(const TBadgeSettings &before) override;
    void SendByte(uint8_t b);
    // Writes the frame of text and opens the exchange.
    void SendCommandFrame(const std::string &text);

    int32_t CountRx = 0;
    uint8_t BufferRx[kRxSize] = {};
    bool finetrama = false;
    std::atomic<int32_t> Retry{0};
    uint8_t fStatotessera = 0;
    std::string fTessera;
    std::string fVersion;
    uint16_t ContTimeout = 0;
    uint8_t PendingOperation = 0;
    uint8_t fRequestOperation = '6';
    std::deque<std::string> PendingTrame;
    uint32_t fTickWrite = 0;
    std::string fTesToWrite;
    std::string LastCommand;
    bool inited = false;
    // The device reported a power down: the next poll initialises it, whatever ACKs came since.
    bool reinitPending = false;
};
