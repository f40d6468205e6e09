// The EN-20 motorised encoder as a badge reader: reads and writes tracks 1 to 3 (low coercivity),
// ejects the card to the front or the back, captures it, drives four LEDs and a buzzer. Its
// protocol object exists while the reader is active.
#pragma once
#include "drivers/en20/protoTWBadge2.h"
#include "framework/CustomBadgeReader.h"

#include <memory>

class TSerialBadgeWriter2 : public TCustomBadgeReader {
public:
    // Inactive, port "COM1", track 2, timer period 55 ms.
    explicit TSerialBadgeWriter2(tb::TComponent *owner);
    ~TSerialBadgeWriter2() override;

    const TBadgeReaderClass *ClassType() const override;
    static bool IsWriter() { return true; }
    static bool TrackSupported(int32_t trackcode) { return trackcode >= 1 && trackcode <= 3; }
    static bool CoercitivitySupported(TCoercitivity coer) { return coer == loco; }

    // True while the protocol exists and is enabled.
    bool Active() override;
    // True: creates the protocol if needed and enables it (opening the port, which may raise;
    // the timer then does not start). False: frees the protocol. Then starts or stops the timer.
    void SetActive(bool value) override;
    void SetCOM(const std::string &value) override;
    // Only tracks 1, 2 and 3; raises tb::Exception otherwise.
    void SetTrack(int32_t value) override;
    // Reaches the protocol only while it exists; a protocol created later starts with 0.
    void SetTimeoutWrite(int32_t value) override;

    TStatiDispo Status() override;
    std::string DispVersion() override;
    uint8_t StatoTessera() override;
    int32_t CurrentOperation() override;
    void Inizializza() override;
    void ReadTessera(uint8_t aTrack) override;
    void EjectTessera() override;
    void EjectBack() override;
    void CaptureTessera() override;
    // Asks for a read of the working track (dropping an armed write).
    void ResetOperation() override;
    void SetLed(bool statoLed1, bool statoLed2, bool statoLed3, bool statoled4) override;
    void SetBuzzer(uint8_t numBeeps) override;
    void SetReadWriteRetry(uint8_t num) override;

    // The protocol while active, else nullptr.
    TProtTWbadge2 *Protocol() const { return ProtB; }

protected:
    std::string GetProtocolTessera() override;
    void DoTimer() override;
    // Creates the protocol with identifier 1 on this reader's window and gives it the port and
    // track; an error from those two settings is shown, not passed on.
    void CreateProtocol() override;
    void DestroyProtocol() override;
    void DoWriteTessera(const std::string &data, uint8_t track) override;
    // Device errors of the read command become the read-failure events when those are assigned.
    void DoDeviceError(TMessage &msg) override;

    TProtTWbadge2 *ProtB = nullptr;
};
