// The text-buffer protocol of every export that returns text.
#pragma once
#include <cstdint>
#include <string>

namespace tb {

// Copies text into the caller's buffer: 0 when it fits (terminator included), -3 when it does
// not (buffer untouched); *size becomes the length needed. A null size pointer, or a null buffer
// where the text would be copied, is refused with -1 and nothing is written.
int32_t CopyToBuffer(const std::string &text, char *buffer, int32_t *size);

} // namespace tb
