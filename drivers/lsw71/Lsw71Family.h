// The LSW-71 swipe encoder: reads and writes tracks 1 to 3 in every track combination, at either
// coercivity, with a chosen density (0 or 1) and start distance, through a TLsw71Protocol on a
// numbered serial port of its own; every write is checked against the data the device reads back.
#pragma once
#include "drivers/lsw71/Lsw71Protocol.h"
#include "framework/BadgeFamily.h"

extern const TBadgeFamily kLsw71Family;
