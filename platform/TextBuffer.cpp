/*
 * Copies a string into a caller's C buffer, reporting the needed size through *size when it does
 * not fit.
 */
#include "platform/TextBuffer.h"

#include <algorithm>
#include <climits>
#include <cstring>

namespace tb {

int32_t CopyToBuffer(const std::string &text, char *buffer, int32_t *size)
{
    if (size == nullptr)
        return -1;
    const auto length = static_cast<int64_t>(text.size());
    // Strictly less: a 5-character text needs *size of at least 6.
    if (length < *size) {
        if (buffer == nullptr)
            return -1;
        std::memcpy(buffer, text.data(), text.size());
        buffer[length] = '\0';
        *size = static_cast<int32_t>(length + 1);
        return 0;
    }
    *size = static_cast<int32_t>(std::min<int64_t>(length + 1, INT32_MAX));
    return -3;
}

} // namespace tb
