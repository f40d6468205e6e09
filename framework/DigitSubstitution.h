// Digit substitution of track-2 card data: data is stored on the card substituted and reads back
// as the plain digits only through the same substitution.
//
// The substitution is driven by a key, a permutation of the ten decimal digits. Row d (0 to 9)
// holds at position p (from 1) the key character number (27 * d + p - 1) mod 10: the key written
// out endlessly and cut into runs of 27. At every position the ten rows hold the ten digits once
// each, so a digit encodes to exactly one row number.
//
// The key is the built-in one unless the environment variable TOLVABADGE_CARD_KEY holds another
// permutation of the ten digits when the rows are first built; an invalid value is reported once
// on standard error and the built-in key stays. Cards read back correctly only with the key they
// were written with.
#pragma once
#include <array>
#include <string>

// Builds the substitution rows if they are not built yet (reads the key setting once per
// process). Safe from any thread; every badge reader calls it when constructed. Encode and
// decode build the rows themselves when needed.
void BuildCryptRows();

// The substituted form of s: for each character that is a decimal digit, the number of the row
// holding it at that position; other characters are dropped.
std::string EncodeTessera(const std::string &s);
// The plain form of s: for each decimal digit d, row d's character at that position; every other
// character becomes 'F'. The length is kept.
std::string DecodeTessera(const std::string &s);

// The key in use (after BuildCryptRows) and the built-in one.
std::string CardKey();
extern const char *const DefaultCardKey;

// Checks a key setting: a permutation of the ten decimal digits, nothing else. On failure error
// says why.
bool ValidCardKey(const std::string &text, std::string &error);
