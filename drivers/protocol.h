// The protocol framework: a protocol object bound to a physical channel receives the channel's
// bytes, hands them to its frame parser, sends frames, counts timer ticks and keeps an optional
// list of addressed devices.
#pragma once
#include "framework/BadgeProtocol.h"
#include "framework/BadgeRead.h"
#include "platform/BadgeDefs.h"
#include "transport/TVettore.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class TProtocol;

// An entry of a device's telegram queue; owned by the queue.
class TTelegram {
public:
    virtual ~TTelegram() = default;
};

// One addressed device of a protocol.
class TStdDisp {
public:
    explicit TStdDisp(int32_t addr);
    virtual ~TStdDisp();
    TStdDisp(const TStdDisp &) = delete;
    TStdDisp &operator=(const TStdDisp &) = delete;

    // Increments Ticks atomically.
    virtual void TimerProc();
    // Frees and removes every queued telegram, last first, under the queue's lock.
    virtual void PurgeTele();

    // Appends p under the lock unless it is already queued; the queue then owns it.
    void AddTele(TTelegram *p);
    int32_t GetTeleCount();
    // Locks the queue and returns it; the caller must call ReleaseTele.
    std::vector<TTelegram *> &GetTele();
    void ReleaseTele();

    TProtocol *Protocol = nullptr;
    int32_t address;
    TStatiDispo stato = sdStart;
    std::atomic<int32_t> Ticks{0};
    int32_t ContTimeout = 0;
    int32_t NumTrama = 1;
    int32_t MaxRetray = 0;
    int32_t TimePolling = 0;
    int32_t Timeout = 5;

private:
    std::recursive_mutex teleLock_;
    std::vector<TTelegram *> Tele;
};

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
    // kReadChunk bytes, and parses each chunk. Errors go to the application exception hook.
    virtual void DoReceive(TFisicVector *Sender, int32_t count);
    virtual void ParseData(const uint8_t *Buffer, int32_t count) = 0;
    // The device's frame number, advanced; after 255 it starts again at 1.
    virtual int32_t NextTrama(TStdDisp *Disp);
    virtual std::string GetInfoText();
    // True when the channel took the whole frame.
    virtual bool SendTrama(const std::string &Trama);
    virtual void DoConnect(TFisicVector *Sender, int32_t Error);
    virtual void DoDisconnect(TFisicVector *Sender, int32_t Error);
    bool Enabled() const override { return FEnabled; }
    // Opens or closes the channel (enabling resets the state machine first); may raise.
    void SetEnabled(bool Value) override;
    TFisicVector *Vector() const { return Vettore; }
    virtual void SetVector(TFisicVector *Value);
    virtual int32_t SendCommand(TStdDisp *Disp, uint8_t code, const uint8_t *Data, uint8_t flags, int32_t param1);
    virtual int32_t SetCustomData(int32_t code, void *Data, int32_t param1);
    virtual int32_t GetCustomData(int32_t code, void *Data, int32_t param1);
    // Counts the tick, then runs the channel's timer procedure while enabled.
    void TimerProc() override;

    virtual void ResetState() = 0;
    // A new device with that address and this protocol, not in the list.
    virtual TStdDisp *MakeDesc(int32_t addr);
    // Appends the device (the list owns it from then on).
    virtual bool InsertDesc(TStdDisp *disp);
    virtual bool RemoveDesc(TStdDisp *disp);
    virtual bool RemoveDescAddress(int32_t addr);
    virtual void DeleteDesc(int32_t index);
    void ClearDispList();
    TStdDisp *FindDisp(int32_t addr) const;
    int32_t DispIndex(const TStdDisp *Disp) const;
    int32_t DispCount() const { return static_cast<int32_t>(Disps.size()); }
    // Raises tb::EListError for an index out of range.
    TStdDisp *GetDisp(int32_t index) const;
    TStdDisp *Dispositivo(int32_t index) const { return GetDisp(index); }

    int32_t ID() const { return fID; }
    // Path of the host program; not read by the library.
    const std::string &ConfigFile() const { return fCfgFile; }
    void SetConfigFile(const std::string &v) { fCfgFile = v; }
    // Defaults to the class name followed by the ID (TProtLSR7x1).
    std::string ConfigSection() const;
    void SetConfigSection(const std::string &v) { fCfgSection = v; }
    const std::string &Descri() const { return fDescri; }
    void SetDescri(const std::string &v) { fDescri = v; }
    bool AutoSave() const { return Fautosave; }
    void SetAutoSave(bool v) { Fautosave = v; }

    TFVConnectEvent OnConnect;
    TFVConnectEvent OnDisconnect;

protected:
    uint8_t BufferRic[kReadChunk + 1] = {};
    bool FEnabled = false;
    TStatoColloquio StatoCom = scNoData;
    bool FOwnVettore = false;
    bool Fautosave = true;
    std::atomic<int32_t> Ticks{0};
    int32_t fID;
    std::string fDescri;
    TFisicVector *Vettore = nullptr;
    std::vector<TStdDisp *> Disps;
    int32_t DispAct = -1;
    std::string fCfgFile;
    std::string fCfgSection;
};
