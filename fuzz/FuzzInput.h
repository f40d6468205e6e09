// A fuzzer's input read as a sequence of small decisions and byte chunks. Reading past the end
// yields zeros and empty chunks, so that every input, however short, is a complete run.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace tbfuzz {

class FuzzInput {
public:
    FuzzInput(const uint8_t *data, size_t size) : data_(data), size_(size) {}

    bool Empty() const { return pos_ >= size_; }
    size_t Left() const { return size_ - pos_; }

    uint8_t Byte() { return Empty() ? 0 : data_[pos_++]; }

    // Up to n bytes.
    std::string Bytes(size_t n)
    {
        if (n > Left())
            n = Left();
        std::string s(reinterpret_cast<const char *>(data_ + pos_), n);
        pos_ += n;
        return s;
    }

    std::string Rest() { return Bytes(Left()); }

private:
    const uint8_t *data_;
    size_t size_;
    size_t pos_ = 0;
};

} // namespace tbfuzz
