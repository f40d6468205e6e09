// The LSR-7x swipe readers: the LSR-73 (also sold as PXD-800 and PXD-900) reads tracks 1, 2 and
// 3, the LSR-71 track 2 only; both drive a TLsr7xProtocol on a serial port, ticking every 55 ms.
#pragma once
#include "drivers/lsr7x/Lsr7xProtocol.h"
#include "framework/BadgeFamily.h"

extern const TBadgeFamily kLsr73Family;
extern const TBadgeFamily kLsr71Family;
