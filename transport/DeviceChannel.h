// The serial channel of a badge device: every device of this library speaks 9600 bit/s, no
// parity, 8 data bits, one stop bit.
#pragma once
#include "transport/SerialChannel.h"

#include <memory>

// Where a channel without a port name looks for one when it is opened again.
enum class TPortSearch {
    None,      // it stays closed until it is given a name
    UsbAdapter // it takes the port of a USB-serial adapter (a Silicon Labs bridge first)
};

// A closed serial channel whose reports go to window owner.
std::unique_ptr<TComm32> NewDeviceChannel(HWND owner, TPortSearch search = TPortSearch::None);
