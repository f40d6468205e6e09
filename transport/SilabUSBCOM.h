// Finds the port of a USB-serial adapter in the serial port map, preferring a Silicon Labs bridge.
#pragma once
#include <string>

// The first port of a Silicon Labs driver (\Device\Silabser..., \Device\Slabser...) in map order;
// otherwise the last port of a generic or other adapter driver (\Device\USBSER, \Device\Serial,
// \Device\U2SPORT, \Device\ProlificSerial); otherwise empty. Never raises for a missing map.
std::string FindSilabComPort();
