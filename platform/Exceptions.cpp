/*
 * Parses integers leniently and unpacks held exceptions: TryStrToInt does the parsing, StrToInt
 * raises EConvertError when it refuses, and the two exception helpers rethrow an exception_ptr to
 * read its message or system error number.
 */
#include "platform/Exceptions.h"
#include <cctype>
#include <climits>

namespace tb {

bool TryStrToInt(const std::string &text, int &value)
{
    size_t i = 0;
    // Leading blanks are skipped, but trailing ones make the text invalid.
    while (i < text.size() && text[i] == ' ')
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    int base = 10;
    // A '$' or '0x' prefix after the sign switches to hexadecimal; a text with nothing after the
    // prefix, or with nothing at all, is refused.
    if (i < text.size() && text[i] == '$') {
        base = 16;
        ++i;
    } else if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
        base = 16;
        i += 2;
    }
    if (i >= text.size())
        return false;
    long long acc = 0;
    for (; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        int digit;
        if (std::isdigit(c))
            digit = c - '0';
        else if (base == 16 && std::isxdigit(c))
            digit = std::tolower(c) - 'a' + 10;
        else
            return false;
        acc = acc * base + digit;
        // INT_MAX + 1 is let through so that "-2147483648" gives INT_MIN; "2147483648" also passes
        // here but fails the range test below.
        if (acc > static_cast<long long>(INT_MAX) + 1)
            return false;
    }
    if (negative)
        acc = -acc;
    if (acc > INT_MAX || acc < INT_MIN)
        return false;
    value = static_cast<int>(acc);
    return true;
}

int StrToInt(const std::string &text)
{
    int value = 0;
    if (!TryStrToInt(text, value))
        throw EConvertError("'" + text + "' is not a valid integer value");
    return value;
}

std::string ExceptionMessage(std::exception_ptr p)
{
    try {
        // A null p falls through to the fixed text.
        if (p)
            std::rethrow_exception(p);
    } catch (const std::exception &e) {
        return e.what();
    } catch (...) {
    }
    return "Unknown exception";
}

int ExceptionSystemError(std::exception_ptr p)
{
    try {
        if (p)
            std::rethrow_exception(p);
    } catch (const Exception &e) {
        return e.SystemError();
    } catch (...) {
    }
    return 0;
}

} // namespace tb
