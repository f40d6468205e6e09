// Test helpers for a test that plays the device of a protocol: bytes shown in hexadecimal (so a
// failed comparison is readable), bytes from a list, the device's bytes handed to the protocol,
// timer ticks, and the host's bytes read off the pseudo-terminal.
#pragma once
#include "support/SerialFixtures.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>

namespace tbtest {

// "02 1B 41 " for the bytes 02, 1B, 41.
inline std::string Hex(const std::string &bytes)
{
    std::string out;
    char b[4];
    for (unsigned char c : bytes) {
        std::snprintf(b, sizeof b, "%02X ", c);
        out += b;
    }
    return out;
}

inline std::string Bytes(std::initializer_list<unsigned char> list) { return std::string(list.begin(), list.end()); }

// Hands bytes to the protocol as its port would: through ReceiveBytes where the protocol has it,
// otherwise through ParseData.
template <class Protocol>
void Feed(Protocol &proto, const std::string &bytes)
{
    const auto *data = reinterpret_cast<const uint8_t *>(bytes.data());
    if constexpr (requires { proto.ReceiveBytes(data, static_cast<int32_t>(bytes.size())); })
        proto.ReceiveBytes(data, static_cast<int32_t>(bytes.size()));
    else
        proto.ParseData(data, static_cast<int32_t>(bytes.size()));
}

// n timer ticks of the protocol.
template <class Protocol>
void Tick(Protocol &proto, int n = 1)
{
    for (int i = 0; i < n; ++i)
        proto.TimerProc();
}

// The host sent exactly these bytes next (waiting up to 5 s for them).
inline void ExpectSent(const PtyPair &pty, const std::string &bytes)
{
    EXPECT_EQ(Hex(pty.ReadUpTo(bytes.size(), 5000)), Hex(bytes));
}

// The host sent nothing within 150 ms.
inline void ExpectNothingSent(const PtyPair &pty) { EXPECT_EQ(Hex(pty.ReadUpTo(1, 150)), ""); }

} // namespace tbtest
