// The application object's services: the process-wide exception hook that receives exceptions
// escaping message handlers, and message boxes (one line on standard error, "CAPTION: text").
#pragma once
#include <exception>
#include <functional>
#include <string>

namespace tb {

using ExceptionHook = std::function<void(void *sender, std::exception_ptr error)>;

// Installs the hook; an empty hook restores the default, which shows the exception's message in
// a message box captioned with the program's name.
void SetApplicationExceptionHook(ExceptionHook hook);
// Hands an exception to the hook. Never throws.
void HandleApplicationException(void *sender, std::exception_ptr error);

// Shows a message box: writes "caption: text" and a newline to standard error in one write, or
// passes the line (without newline) to the sink when one is set.
void ShowMessageBox(const std::string &caption, const std::string &text);
// For tests and hosts that collect message boxes; an empty sink restores standard error.
void SetMessageBoxSink(std::function<void(const std::string &line)> sink);

// The program's short name (the executable's file name without directory).
std::string ProgramName();
// The executable's full path (from /proc/self/exe); empty when unavailable.
std::string ProgramPath();

} // namespace tb
