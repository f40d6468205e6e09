// Finds the port of a Prolific USB-serial adapter in the serial port map.
#pragma once
#include <string>

// The first port in map order whose driver object name begins with \Device\ProlificSerial (case
// of ASCII letters ignored), or empty. Never raises for a missing map.
std::string FindProlificComPort();
