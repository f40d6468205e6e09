// Why the calling thread's last reader start failed: the text of the error that ended it and, when
// the system refused something (a port that would not open), the system's error number. Kept per
// thread in the platform library, which both badge libraries share, for GetLastStartError.
#pragma once
#include <string>

namespace tb {

// A start begins: the record of the thread is emptied.
void ClearStartFailure();
// A start failed with this text; systemError is the system's error number (errno), 0 when the
// cause is not the system's.
void SetStartFailure(const std::string &text, int systemError);
// The calling thread's record.
std::string StartFailureText();
int StartFailureSystemError();

} // namespace tb
