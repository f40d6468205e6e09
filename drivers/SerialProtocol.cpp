/*
 * Binds the protocol to its port as listener while it lives, and opens the port on enabling.
 */
#include "drivers/SerialProtocol.h"

TSerialProtocol::TSerialProtocol(int32_t aID, HWND aHandle, std::unique_ptr<TSerialPort> port)
    : TBadgeProtocol(aHandle), fId(aID), fPort(std::move(port))
{
    fPort->Attach(this);
}

TSerialProtocol::~TSerialProtocol() { fPort->Attach(nullptr); }

void TSerialProtocol::OpenEnabled()
{
    // Set first, so a failed or raising open leaves the protocol enabled but lost.
    FEnabled = true;
    try {
        fPort->SetOpen(true);
    } catch (...) {
        DeviceLost();
        throw;
    }
    if (!fPort->Open())
        DeviceLost();
}
