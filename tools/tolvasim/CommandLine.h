// The command language of tolvasim: lines split into commands at ';', commands split into
// tokens, C escapes, hex byte strings, and the quoting that turns bytes back into a token.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tolvasim {

struct Token {
    std::string text;    // unquoted, escapes resolved
    bool quoted = false; // some part of the token stood in double quotes
};

// Splits one input line into commands at ';' outside double quotes (a '\;' stays in the command).
// Blank commands and commands starting with '#' (comments) give nothing.
std::vector<std::string> SplitCommands(std::string_view line);

// Splits a command into blank-separated tokens; double quotes group blanks and ';' into a
// token, backslash escapes work inside and outside quotes. False with a message on a bad escape
// or an unterminated quote.
bool Tokenize(std::string_view command, std::vector<Token> &tokens, std::string &error);

// Decodes hex digit pairs, with an optional 0x prefix ("02", "0x0241", "024103").
bool ParseHex(std::string_view text, std::string &bytes);

// Decimal integer within [min, max].
bool ParseInt(std::string_view text, long min, long max, long &value);

// The bytes as one token that Tokenize reads back to the same bytes: bare when they are
// plain printable ASCII, otherwise in double quotes with C escapes.
std::string Quote(std::string_view bytes);

// Case-insensitive equality for ASCII names.
bool SameName(std::string_view a, std::string_view b);

} // namespace tolvasim
