// The protocol framework: a protocol object bound to a physical channel receives the channel's
// bytes, hands them to its frame parser, sends frames and counts timer ticks.
#pragma once
#include "framework/BadgeProtocol.h"
#include "framework/BadgeRead.h"
#include "platform/BadgeDefs.h"
#include "transport/Channel.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

class TProtocol : public TBadgeProtocol {
public:
    static constexpr int32_t kReadChunk = 8192;

    // Binds the channel without taking ownership.
    TProtocol(int32_t aID, HWND aHWND, TFisicVector *aVector);
    // Binds the channel and owns it: it is freed with the protocol.
    TProtocol(int32_t aID, HWND aHWND, std::unique_ptr<TFisicVector> aVector);
    ~TProtocol() override;
    TProtocol(const TProtocol &) = delete;
    TProtocol &operator=(const TProtocol &) = delete;

    // The channel's receive handler: reads what the channel announced, in chunks of at most
    // kReadChunk bytes (taken on the stack), and parses each chunk. Errors go to the application exception hook.
    virtual void DoReceive(TFisicVector *Sender, int32_t count);
    virtual void ParseData(const uint8_t *Buffer, int32_t count) = 0;
    // True when the channel took the whole frame.
    virtual bool SendTrama(const std::string &Trama);
    virtual void DoConnect(TFisicVector *Sender, int32_t Error);
    virtual void DoDisconnect(TFisicVector *Sender, int32_t Error);
    bool Enabled() const override { return FEnabled; }
    // Opens or closes the channel (enabling resets the state machine first); may raise.
    void SetEnabled(bool Value) override;
    TFisicVector *Vector() const { return Vettore; }
    virtual void SetVector(TFisicVector *Value);
    // Counts the tick, then runs the channel's timer procedure while enabled.
    void TimerProc() override;

    virtual void ResetState() = 0;
    int32_t ID() const { return fID; }
    // Path of the host program; not read by the library.
    const std::string &ConfigFile() const { return fCfgFile; }
    void SetConfigFile(const std::string &v) { fCfgFile = v; }
    // Defaults to the class name followed by the ID (TLsr7xProtocol1).
    std::string ConfigSection() const;
    void SetConfigSection(const std::string &v) { fCfgSection = v; }
    const std::string &Descri() const { return fDescri; }
    void SetDescri(const std::string &v) { fDescri = v; }
    bool AutoSave() const { return Fautosave; }
    void SetAutoSave(bool v) { Fautosave = v; }

    TFVConnectEvent OnConnect;
    TFVConnectEvent OnDisconnect;

protected:
    bool FEnabled = false;
    TStatoColloquio StatoCom = scNoData;
    bool FOwnVettore = false;
    bool Fautosave = true;
    std::atomic<int32_t> Ticks{0};
    int32_t fID;
    std::string fDescri;
    TFisicVector *Vettore = nullptr;
    std::string fCfgFile;
    std::string fCfgSection;
};
