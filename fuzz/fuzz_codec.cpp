// The card codec: the two-digit checksum of track-2 data and the digit substitution. Any bytes
// are taken; substituted digits read back as the plain ones, and data with its checksum checks.
#include "framework/DigitSubstitution.h"
#include "framework/TesseraChecksum.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

void Check(bool condition, const char *what)
{
    if (!condition) {
        std::fprintf(stderr, "fuzz_codec: %s\n", what);
        std::abort();
    }
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string s(reinterpret_cast<const char *>(data), size);

    const int32_t crc = TesseraChecksum(s);
    // The checksum must fit two decimal digits, 0 to 99, because it is appended as two characters
    // below.
    Check(crc >= 0 && crc <= 99, "a checksum out of range");
    std::string withCrc = s;
    // The checksum is appended as two digits: 47 becomes '4' and then '7'.
    withCrc += static_cast<char>('0' + crc / 10);
    withCrc += static_cast<char>('0' + crc % 10);
    Check(CheckTesseraChecksum(withCrc), "data with its own checksum does not check");
    // Input whose last two characters already pass the check must carry the checksum of its own
    // prefix; that value is rebuilt from those two characters.
    if (s.size() >= 2 && CheckTesseraChecksum(s))
        Check(TesseraChecksum(s.substr(0, s.size() - 2)) == (s[s.size() - 2] - '0') * 10 + (s.back() - '0'),
              "a checksum accepted that is not the data's");

    const std::string encoded = EncodeTessera(s);
    size_t digits = 0;
    for (char c : s)
        digits += IsDigit(c) ? 1 : 0;
    Check(encoded.size() == digits, "substitution kept something other than the digits");
    for (char c : encoded)
        Check(IsDigit(c), "substitution gave a non-digit");

    const std::string decoded = DecodeTessera(s);
    Check(decoded.size() == s.size(), "decoding changed the length");
    for (size_t i = 0; i < s.size(); ++i)
        Check(IsDigit(s[i]) ? IsDigit(decoded[i]) : decoded[i] == 'F', "decoding of a character");

    // Digits alone go there and back.
    std::string plain;
    // The round trips use the digits alone, since encoding drops every non-digit.
    for (char c : s)
        if (IsDigit(c))
            plain += c;
    Check(DecodeTessera(EncodeTessera(plain)) == plain, "a substituted card does not read back");
    Check(EncodeTessera(DecodeTessera(plain)) == plain, "decoding is not the inverse of encoding");

    std::string why;
    // A refused key must come with a reason, and an accepted one must be ten characters long.
    if (ValidCardKey(s, why)) {
        Check(s.size() == 10, "a key that is not ten digits");
    } else {
        Check(!why.empty(), "a key refused without a reason");
    }
    return 0;
}
