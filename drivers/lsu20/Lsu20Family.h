// The LSU-20 USB HID reader: track 2, low coercivity, reads only. Its protocol finds the reader
// among the HID devices, reserves it and polls it on the 200 ms timer. The COM setting is kept but
// not used.
#pragma once
#include "drivers/lsu20/ProtoUSBBadge.h"
#include "framework/BadgeFamily.h"

extern const TBadgeFamily kLsu20Family;
