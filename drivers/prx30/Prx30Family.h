// The PRX-30 proximity reader: it reads card numbers, in the number forms the track code selects
// (1 to 7), through a TPrx30Protocol on a serial port, ticking every 55 ms. When the port is removed
// from the system it reports a time-out and takes the next USB-serial adapter that appears.
#pragma once
#include "drivers/prx30/Prx30Protocol.h"
#include "framework/BadgeFamily.h"

extern const TBadgeFamily kPrx30Family;
