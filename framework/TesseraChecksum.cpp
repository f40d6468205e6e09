#include "framework/TesseraChecksum.h"

namespace {

int32_t ChecksumOf(const char *data, size_t length)
{
    uint8_t sum = 0; // wraps modulo 256 on purpose
    for (size_t i = 0; i < length; ++i)
        sum = static_cast<uint8_t>(sum + static_cast<unsigned char>(data[i]));
    sum = static_cast<uint8_t>(sum + 1);
    return sum % 100;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

} // namespace

int32_t TesseraChecksum(const std::string &s) { return ChecksumOf(s.data(), s.size()); }

bool CheckTesseraChecksum(const std::string &s)
{
    // The checksum is always written as exactly two decimal digits, so anything shorter, or a
    // pair with a sign or a blank in it, cannot carry one.
    const size_t n = s.size();
    if (n < 2 || !IsDigit(s[n - 2]) || !IsDigit(s[n - 1]))
        return false;
    const int32_t pair = (s[n - 2] - '0') * 10 + (s[n - 1] - '0');
    return pair == ChecksumOf(s.data(), n - 2);
}
