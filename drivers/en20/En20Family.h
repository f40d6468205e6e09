// The EN-20 motorised encoder: reads and writes tracks 1 to 3 (low coercivity) through a
// TEn20Protocol on a serial port, ticking every 55 ms.
#pragma once
#include "drivers/en20/En20Protocol.h"
#include "framework/BadgeFamily.h"

extern const TBadgeFamily kEn20Family;
