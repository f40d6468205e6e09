/*
 * Command lines are read in two stages. SplitCommands cuts a line at unquoted semicolons, keeping
 * escapes as written, and Tokenize turns each command into words, decoding quotes and backslash
 * escapes. Quote writes bytes in the form Tokenize reads back. ParseHex, ParseInt and SameName
 * check single words.
 */
#include "CommandLine.h"

#include <cctype>
#include <charconv>

namespace tolvasim {

std::vector<std::string> SplitCommands(std::string_view line)
{
    std::vector<std::string> out;
    size_t first = line.find_first_not_of(" \t\r\n");
    // A line that is blank or starts with '#' gives no commands at all.
    if (first == std::string_view::npos || line[first] == '#')
        return out;
    std::string cur;
    bool inQuote = false;
    auto flush = [&] {
        size_t b = cur.find_first_not_of(" \t\r\n");
        // Each command is trimmed, and one starting with '#' is dropped: "a; # b" gives only "a".
        if (b != std::string::npos && cur[b] != '#') {
            size_t e = cur.find_last_not_of(" \t\r\n");
            out.push_back(cur.substr(b, e - b + 1));
        }
        cur.clear();
    };
    for (size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        // A backslash and the character after it are kept as a pair, so an escaped ';' or '"'
        // neither splits the line nor toggles quoting. Tokenize decodes the pair later.
        if (c == '\\' && i + 1 < line.size()) {
            cur += c;
            cur += line[++i];
        } else if (c == '"') {
            inQuote = !inQuote;
            cur += c;
        } else if (c == ';' && !inQuote) {
            flush();
        } else {
            cur += c;
        }
    }
    flush();
    return out;
}

static int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool Tokenize(std::string_view command, std::vector<Token> &tokens, std::string &error)
{
    tokens.clear();
    size_t i = 0;
    const size_t n = command.size();
    while (i < n) {
        while (i < n && (command[i] == ' ' || command[i] == '\t' || command[i] == '\r' || command[i] == '\n'))
            ++i;
        if (i >= n)
            break;
        Token tok;
        bool inQuote = false;
        while (i < n) {
            char c = command[i];
            if (!inQuote && (c == ' ' || c == '\t' || c == '\r' || c == '\n'))
                break;
            // Quotes are removed but mark the word as quoted, so "" gives an empty word with
            // quoted set.
            if (c == '"') {
                inQuote = !inQuote;
                tok.quoted = true;
                ++i;
                continue;
            }
            if (c != '\\') {
                tok.text += c;
                ++i;
                continue;
            }
            if (i + 1 >= n) {
                error = "backslash at the end of the command";
                return false;
            }
            char e = command[i + 1];
            i += 2;
            switch (e) {
            case 'n': tok.text += '\n'; break;
            case 'r': tok.text += '\r'; break;
            case 't': tok.text += '\t'; break;
            case 'a': tok.text += '\a'; break;
            case 'b': tok.text += '\b'; break;
            case 'f': tok.text += '\f'; break;
            case 'v': tok.text += '\v'; break;
            case 'e': tok.text += '\x1b'; break;
            case '0': tok.text += '\0'; break;
            case '\\':
            case '"':
            case ';':
            case '\'':
            case ' ':
            case '#': tok.text += e; break;
            case 'x': {
                // One or two hex digits are taken: "\x41" gives 'A', while "\x4g" gives byte 4
                // followed by 'g'.
                int v = i < n ? HexValue(command[i]) : -1;
                if (v < 0) {
                    error = "\\x needs one or two hex digits";
                    return false;
                }
                ++i;
                if (i < n && HexValue(command[i]) >= 0)
                    v = v * 16 + HexValue(command[i++]);
                tok.text += static_cast<char>(v);
                break;
            }
            default: error = std::string("unknown escape \\") + e; return false;
            }
        }
        if (inQuote) {
            error = "unterminated double quote";
            return false;
        }
        tokens.push_back(std::move(tok));
    }
    return true;
}

bool ParseHex(std::string_view text, std::string &bytes)
{
    // "0x" is stripped only when digits follow; "0x" by itself is then rejected because 'x' is not
    // a hex digit.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        text.remove_prefix(2);
    if (text.empty() || text.size() % 2 != 0)
        return false;
    std::string out;
    for (size_t i = 0; i < text.size(); i += 2) {
        int hi = HexValue(text[i]), lo = HexValue(text[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        out += static_cast<char>(hi * 16 + lo);
    }
    // The bytes are appended only after every pair has parsed, so a failure leaves bytes
    // unchanged.
    bytes += out;
    return true;
}

bool ParseInt(std::string_view text, long min, long max, long &value)
{
    long v = 0;
    // from_chars reads a decimal value and accepts no leading '+' or spaces. The end check rejects
    // trailing characters, and a value out of range for long fails through ec. On failure, value
    // is left unchanged.
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || p != text.data() + text.size() || v < min || v > max)
        return false;
    value = v;
    return true;
}

std::string Quote(std::string_view bytes)
{
    // A word is written bare only if it is non-empty, doesn't start with '#', and has no space,
    // control byte, non-ASCII byte, '"', '\\' or ';'. Anything else is quoted: "a b" becomes "\"a
    // b\"".
    bool plain = !bytes.empty() && bytes[0] != '#';
    for (unsigned char c : bytes)
        if (c <= 0x20 || c >= 0x7f || c == '"' || c == '\\' || c == ';')
            plain = false;
    if (plain)
        return std::string(bytes);
    static const char hex[] = "0123456789abcdef";
    std::string out = "\"";
    for (unsigned char c : bytes) {
        switch (c) {
        case '\r': out += "\\r"; break;
        case '\n': out += "\\n"; break;
        case '\t': out += "\\t"; break;
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        default:
            // Other control and non-ASCII bytes become two lowercase hex digits: byte 7 becomes
            // \x07. A ';' inside quotes stays as it is, since SplitCommands doesn't split inside
            // quotes.
            if (c < 0x20 || c >= 0x7f) {
                out += "\\x";
                out += hex[c >> 4];
                out += hex[c & 15];
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    out += '"';
    return out;
}

bool SameName(std::string_view a, std::string_view b)
{
    // The comparison ignores ASCII case only, byte by byte, and names of different lengths never
    // match.
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

} // namespace tolvasim
