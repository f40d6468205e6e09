// The EN-20 motorised encoder: reads and writes tracks 1 to 3 (low coercivity) through a
// TProtTWbadge2 on a serial port, ticking every 55 ms.
#pragma once
#include "drivers/en20/protoTWBadge2.h"
#include "framework/BadgeFamily.h"

extern const TBadgeFamily kEn20Family;
