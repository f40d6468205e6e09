// The two-digit checksum that track-2 card data can carry.
#pragma once
#include <cstdint>
#include <string>

// The checksum of s: the byte sum of s plus 1, modulo 256, then modulo 100 (0 to 99). It is
// written after the data as two decimal digits, zero-padded.
int32_t TesseraChecksum(const std::string &s);

// True when s ends in two decimal digits that are the checksum of the characters before them.
bool CheckTesseraChecksum(const std::string &s);
