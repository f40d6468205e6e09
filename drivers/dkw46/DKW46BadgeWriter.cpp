/*
 * Registers the DKW-46 model, sets its defaults (200 ms tick, COM1, crypt and CRC checks off) and
 * gives it a protocol on a serial port of its own; a time-out is reported once until the flag is
 * cleared.
 */
#include "drivers/dkw46/DKW46BadgeWriter.h"

namespace {
const BadgeReaderRegistration registration({"DKW-46"}, BadgeReaderClassOf<TDKW46BadgeWriter>());
} // namespace

TDKW46BadgeWriter::TDKW46BadgeWriter(tb::TComponent *owner) : TCustomBadgeReader(owner)
{
    fTimerInterval = 200;
    fCom = "COM1";
    fCrypt = false;
    fCheckCRCTes = false;
}

std::unique_ptr<TBadgeProtocol> TDKW46BadgeWriter::MakeProtocol(HWND owner)
{
    // Line errors count whatever the device state.
    return std::make_unique<TDkw46Protocol>(
        1, owner, std::make_unique<TSerialPort>(owner, TLineErrorRule::Always, TAdapterSearch::Prolific));
}

void TDKW46BadgeWriter::SetActive(bool value)
{
    ftimeoutreceived = false;
    TCustomBadgeReader::SetActive(value);
}

void TDKW46BadgeWriter::SetCOM(const std::string &value)
{
    ftimeoutreceived = false;
    TCustomBadgeReader::SetCOM(value);
}

void TDKW46BadgeWriter::DoTimeout()
{
    // Later time-outs are swallowed until DoRestore, SetActive or SetCOM clears the flag.
    if (ftimeoutreceived)
        return;
    ftimeoutreceived = true;
    TCustomBadgeReader::DoTimeout();
}

void TDKW46BadgeWriter::DoRestore()
{
    ftimeoutreceived = false;
    TCustomBadgeReader::DoRestore();
}
