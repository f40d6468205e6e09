// Test helper: a host in callback mode. Records every notification the library calls back with,
// and fetches a reader's card data and error text through the exported interface.
#pragma once
#include "interface/UTbadgeDll.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace tbtest {

struct Note {
    int32_t handle;
    uint32_t code;
    uint32_t param;
    int32_t user;
};

// The notifications called back so far, in order.
inline std::vector<Note> g_notes;

inline void TBAPI HostCallback(int32_t handle, uint32_t code, uint32_t param, int32_t user)
{
    g_notes.push_back({handle, code, param, user});
}

// How many notifications with code (and, unless -1, param) came.
inline int Notified(uint32_t code, int64_t param = -1)
{
    int n = 0;
    for (const Note &x : g_notes)
        n += x.code == code && (param < 0 || x.param == param);
    return n;
}

inline std::string CardData(int32_t h)
{
    char buf[4096];
    int32_t size = sizeof buf;
    EXPECT_EQ(tbdll::GetLastCardData(h, buf, &size), 0);
    return buf;
}

inline std::string LastError(int32_t h)
{
    char buf[1024];
    int32_t size = sizeof buf;
    EXPECT_EQ(tbdll::GetLastError(h, buf, &size), 0);
    return buf;
}

} // namespace tbtest
