// The HID devices of a fuzz target. FuzzHidBackend.cpp defines NewHidBackend, so the target's
// executable takes it in place of the library's: every HID controller lists the one device of
// this backend, plugged in or not as the harness says. An opened device takes and drops output
// reports and never has an input report to read: the harness raises the input reports itself,
// through the controller's data event.
#pragma once
#include "transport/hid/HidBackend.h"

namespace tbfuzz {

// The device the backend lists while plugged in (the LSU-20's product string).
const THidDeviceInfo &FuzzHidDevice();
void SetFuzzHidPlugged(bool plugged);
bool FuzzHidPlugged();
// Prints the output reports on standard error.
void SetFuzzHidTrace(bool trace);

} // namespace tbfuzz
