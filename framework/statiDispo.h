// Enumerations shared by readers, protocols and channels.
#pragma once

// A device as its protocol sees it: starting up, answering, not answering.
enum TStatiDispo { sdStart = 0, sdAttivo = 1, sdTimeout = 2 };

// Exchange state of a protocol: idle, or waiting for the device's answer.
enum TStatoColloquio { scNoData = 0, scAttesa = 1 };

// Coercivity of a magnetic card.
enum TCoercitivity { loco = 0, hico = 1 };
