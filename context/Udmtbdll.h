// A reader context: one started reader as the host sees it. It creates the reader for a model
// name, remembers what the host may ask for later (last card data, card status, read-ok flag,
// last error text), and turns every reader event into a notification posted to the host's
// window, or, in callback mode, to its own window, whose handler then calls the host callback.
#pragma once
#include "TolvaBadge.h"
#include "framework/CustomBadgeReader.h"
#include "framework/WComp.h"
#include "platform/BadgeDefs.h"
#include "platform/Exceptions.h"
#include <string>

// Raised by Start for a model name that is not registered ("Invalid Model").
class EBadModelError : public tb::Exception {
public:
    using tb::Exception::Exception;
};

class TdmTBDll : public tb::TComponent {
public:
    explicit TdmTBDll(tb::TComponent *owner);
    ~TdmTBDll() override;

    void Start(const std::string &model, const std::string &com, bool aCrypt, bool aCheckCrc);
    void Stop();
    void WriteCard(const std::string &cardcode);
    void StopWrite();
    void EjectFront();
    void EjectBack();
    bool isWriter() const;
    bool isCoercitivitySupported(TCoercitivity coer) const;
    bool isTrackSupported(int32_t track) const;
    int32_t CurrentOperation() const;

    const std::string &LastError() const { return DescProtEv; }
    void SetLastError(const std::string &text) { DescProtEv = text; }
    int32_t TesStatus() const { return lasttesstatus; }
    const std::string &TesseraLetta() const { return lastTessera; }
    bool LettaBene() const { return letturacorretta; }
    bool Active() const;
    TStatiDispo Status() const;
    int32_t WorkingTrack() const;
    void SetWorkingTrack(int32_t value);
    TCoercitivity Coercitivity() const;
    void SetCoercitivity(TCoercitivity value);
    int32_t TimeoutWrite() const;
    void SetTimeoutWrite(int32_t value);
    bool CheckCrc() const;
    void SetCheckCrc(bool value);
    bool Crypt() const;
    void SetCrypt(bool value);

    // The component that carries callback notifications; its window exists only in callback mode.
    TWindowedComponent *Wcomp;

    HWND HwndHost = nullptr;
    UINT MsgHost = 0;
    TCallBackProc CallBackProc = nullptr;
    int32_t aUserData = 0;

private:
    void Notify(uint32_t code, LPARAM parameter);
    void NotifyError(const std::string &text);
    void WcompMessage(TMessage &msg, bool &handled);

    void ReaderBadCRC(TCustomBadgeReader *sender);
    void ReaderBadInsert(TCustomBadgeReader *sender);
    void ReaderStatusChanged(TCustomBadgeReader *sender, int32_t newstato);
    void ReaderFailRead(TCustomBadgeReader *sender);
    void ReaderError(TCustomBadgeReader *sender, uint8_t command, uint8_t errorcode, const std::string &msg);
    void ReaderRead(TCustomBadgeReader *sender, const std::string &tessera);
    void ReaderRestore(TCustomBadgeReader *sender);
    void ReaderTimeout(TCustomBadgeReader *sender);
    void ReaderWritten(TCustomBadgeReader *sender);

    TCustomBadgeReader *IBadgeReader = nullptr;
    std::string DescProtEv;
    std::string lastTessera;
    int32_t lasttesstatus = 0;
    bool letturacorretta = false;
};
