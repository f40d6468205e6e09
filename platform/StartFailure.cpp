/*
 * Keeps one failure record per thread, so each thread sees only its own start failure;
 * GetLastStartError copies the calling thread's text and error number out.
 */
#include "platform/StartFailure.h"
#include "platform/TextBuffer.h"
#include "tbplatform.h"

namespace tb {

namespace {

struct Record {
    std::string text;
    int systemError = 0;
};

Record &ThreadRecord()
{
    thread_local Record record;
    return record;
}

} // namespace

void ClearStartFailure() { ThreadRecord() = Record{}; }

void SetStartFailure(const std::string &text, int systemError) { ThreadRecord() = Record{text, systemError}; }

std::string StartFailureText() { return ThreadRecord().text; }

int StartFailureSystemError() { return ThreadRecord().systemError; }

} // namespace tb

#if !defined(_WIN32)
extern "C" int32_t GetLastStartError(char *buffer, int32_t *size, int32_t *systemError)
{
    try {
        const std::string text = tb::StartFailureText();
        const int error = tb::StartFailureSystemError();
        const int32_t result = tb::CopyToBuffer(text, buffer, size);
        // The error number is written only when the copy did not answer -1, and any exception also
        // answers -1.
        if (systemError != nullptr && result != -1)
            *systemError = error;
        return result;
    } catch (...) {
        return -1;
    }
}
#endif
