#include "framework/DigitSubstitution.h"
#include <cstdio>
#include <cstdlib>

const char *const DefaultCardKey = "3816904725";

namespace {

constexpr const char *KeyVariable = "TOLVABADGE_CARD_KEY";

// Row d at position p holds key[(27 * d + p - 1) mod 10]. The formula depends on p only through
// (p - 1) mod 10, so the rows are kept as ten phases of ten entries. Positions beyond the 27th
// follow the same formula, which extends the rows instead of cutting the data off: longer track-2
// data encodes and decodes like the first 27 characters.
struct CryptRows {
    std::string key;
    char decode[10][10]; // [phase][row] -> the row's character
    char encode[10][10]; // [phase][digit] -> the number of the row holding it, as a digit
};

CryptRows MakeRows()
{
    CryptRows rows;
    rows.key = DefaultCardKey;
    if (const char *setting = std::getenv(KeyVariable); setting && *setting) {
        std::string error;
        if (ValidCardKey(setting, error)) {
            rows.key = setting;
        } else {
            std::string shown;
            for (const char *c = setting; *c && shown.size() < 40; ++c)
                shown += (static_cast<unsigned char>(*c) >= 0x20 && *c != 0x7f) ? *c : '?';
            std::string line = std::string("TolvaBadge: ") + KeyVariable + " '" + shown + "' refused: " + error +
                               "; the built-in card key stays in use\n";
            std::fputs(line.c_str(), stderr);
        }
    }
    for (int phase = 0; phase < 10; ++phase) {
        for (int d = 0; d < 10; ++d) {
            const char c = rows.key[(27 * d + phase) % 10];
            rows.decode[phase][d] = c;
            rows.encode[phase][c - '0'] = static_cast<char>('0' + d);
        }
    }
    return rows;
}

// Built once per process on first use; the initialisation of a function-local static is
// thread-safe, and the rows never change afterwards.
const CryptRows &Rows()
{
    static const CryptRows rows = MakeRows();
    return rows;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

} // namespace

void BuildCryptRows() { (void)Rows(); }

std::string CardKey() { return Rows().key; }

bool ValidCardKey(const std::string &text, std::string &error)
{
    if (text.size() != 10) {
        error = "a card key is 10 digits, this one has " + std::to_string(text.size()) + " characters";
        return false;
    }
    bool seen[10] = {};
    for (char c : text) {
        if (!IsDigit(c)) {
            error = "a card key holds decimal digits only";
            return false;
        }
        if (seen[c - '0']) {
            error = std::string("the digit ") + c + " appears twice, each digit must appear once";
            return false;
        }
        seen[c - '0'] = true;
    }
    error.clear();
    return true;
}

std::string EncodeTessera(const std::string &s)
{
    const CryptRows &rows = Rows();
    std::string result;
    result.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (IsDigit(s[i]))
            result += rows.encode[i % 10][s[i] - '0'];
    }
    return result;
}

std::string DecodeTessera(const std::string &s)
{
    const CryptRows &rows = Rows();
    std::string result(s.size(), 'F');
    for (size_t i = 0; i < s.size(); ++i) {
        if (IsDigit(s[i]))
            result[i] = rows.decode[i % 10][s[i] - '0'];
    }
    return result;
}
