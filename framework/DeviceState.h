// The state of a device as its protocol sees it (starting, answering, lost), and the one place
// where its transitions become the reader's notices: WMP_RESTORE when the device answers after a
// loss or for the first time, WMP_TIMEOUT when it is lost.
#pragma once
#include "platform/BadgeDefs.h"

class TDeviceState {
public:
    TStatiDispo Get() const { return fState; }

    // Each transition returns the notice it calls for, 0 for none.
    // The device answers: sdAttivo; WMP_RESTORE unless it answered already.
    UINT Answers();
    // The device is lost: sdTimeout; WMP_TIMEOUT unless it was lost already.
    UINT Lost();
    // A state entered without a notice (sdStart after a reset, sdTimeout found by the timer).
    void Set(TStatiDispo value) { fState = value; }
    // A time-out has been told since the device last answered.
    bool LossTold() const { return fLossTold; }

private:
    TStatiDispo fState = sdStart;
    bool fLossTold = false;
};
