// The DKW-46 magnetic-stripe encoder: reads and writes tracks 1 to 3 in both coercivities
// through a TDkw46Protocol on a serial port (a Prolific USB-serial adapter is looked up when the port
// has no number), ticking every 200 ms. Each reader has its own port, so several work side by
// side.
#pragma once
#include "drivers/dkw46/Dkw46Protocol.h"
#include "framework/BadgeFamily.h"

extern const TBadgeFamily kDkw46Family;
