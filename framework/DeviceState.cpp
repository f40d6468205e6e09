/*
 * Each transition returns a notice only on a real change, so repeated answers or losses notify
 * once.
 */
#include "framework/DeviceState.h"

UINT TDeviceState::Answers()
{
    if (fState == sdAttivo)
        return 0;
    fState = sdAttivo;
    fLossTold = false;
    return WMP_RESTORE;
}

UINT TDeviceState::Lost()
{
    if (fState == sdTimeout)
        return 0;
    fState = sdTimeout;
    fLossTold = true;
    return WMP_TIMEOUT;
}
