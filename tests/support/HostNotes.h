// Test helper: a host in callback mode. Records every notification the library calls back with,
// and fetches a reader's card data and error text through the exported interface.
#pragma once
#include "interface/ExportOperations.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace tbtest {

struct Note {
    int32_t handle;
    uint32_t code;
    uint32_t param;
    int32_t user;
    std::string card; // of a NOTIFY_CARD_READ: the card data fetched in the callback
};

// The notifications called back so far, in order.
inline std::vector<Note> g_notes;

inline void TBAPI HostCallback(int32_t handle, uint32_t code, uint32_t param, int32_t user)
{
    std::string card;
    if (code == NOTIFY_CARD_READ) {
        char buf[4096];
        int32_t size = sizeof buf;
        if (tbdll::GetLastCardData(handle, buf, &size) == 0)
            card = buf;
    }
    g_notes.push_back({handle, code, param, user, card});
}

// How many notifications with code came (with that param, for the second form).
inline int Notified(uint32_t code)
{
    int n = 0;
    for (const Note &x : g_notes)
        n += x.code == code;
    return n;
}

// How many card read notifications carried card.
inline int NotifiedCard(const std::string &card)
{
    int n = 0;
    for (const Note &x : g_notes)
        n += x.code == NOTIFY_CARD_READ && x.card == card;
    return n;
}

inline int Notified(uint32_t code, uint32_t param)
{
    int n = 0;
    for (const Note &x : g_notes)
        n += x.code == code && x.param == param;
    return n;
}

// How many notifications with code came for reader handle.
inline int NotifiedTo(int32_t handle, uint32_t code)
{
    int n = 0;
    for (const Note &x : g_notes)
        n += x.code == code && x.handle == handle;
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
