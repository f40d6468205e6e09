// Error classes of the run time: every failure inside the libraries is one of these (or derived),
// carrying a message text.
#pragma once
#include <stdexcept>
#include <string>

namespace tb {

// The base error class: an error object with a message, and the system's error number (errno)
// when the system refused what failed.
class Exception : public std::runtime_error {
public:
    explicit Exception(const std::string &message, int systemError = 0)
        : std::runtime_error(message), systemError_(systemError)
    {
    }
    std::string Message() const { return what(); }
    int SystemError() const { return systemError_; }

private:
    int systemError_;
};

// A text that is not a number where a number was expected.
class EConvertError : public Exception {
public:
    using Exception::Exception;
};

// A system resource (window, timer, thread) could not be obtained.
class EOutOfResources : public Exception {
public:
    using Exception::Exception;
};

// A list index out of range.
class EListError : public Exception {
public:
    using Exception::Exception;
};

// Decimal text to integer with the run time's conversion rules: optional blanks are not allowed,
// an optional sign, decimal digits; anything else raises EConvertError
// "'<text>' is not a valid integer value".
int StrToInt(const std::string &text);
// As StrToInt, but answers false instead of raising.
bool TryStrToInt(const std::string &text, int &value);

// The message of the exception held by p; for a non-standard exception a fixed text.
std::string ExceptionMessage(std::exception_ptr p);
// The system's error number an Exception held by p carries; 0 for any other.
int ExceptionSystemError(std::exception_ptr p);

} // namespace tb
