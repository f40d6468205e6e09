// Reader messages that protocols post to their badge reader's window.
#pragma once
#include "tbplatform.h"

constexpr UINT WMP_PROTERROR = WM_USER + 1;     // 1025: LParam is a TStdMessage, owned by the receiver
constexpr UINT WMP_BADGEREAD = WM_USER + 200;   // 1224: LParam 2 read, 3 read failed, 4 checksum failed
constexpr UINT WMP_BADGESTATUS = WM_USER + 201; // 1225: LParam the new card status
constexpr UINT WMP_COMMERROR = WM_USER + 202;   // 1226
constexpr UINT WMP_TIMEOUT = WM_USER + 203;     // 1227
constexpr UINT WMP_RESTORE = WM_USER + 205;     // 1229
constexpr UINT WMP_BADINSERT = WM_USER + 206;   // 1230
constexpr UINT WMP_DEVERROR = WM_USER + 207;    // 1231: WParam command code, LParam device error code
constexpr UINT WMP_CMDDONE = WM_USER + 209;     // 1233: WParam command code

// LParam values of WMP_BADGEREAD.
constexpr LPARAM BADGEREAD_OK = 2;
constexpr LPARAM BADGEREAD_FAILED = 3;
constexpr LPARAM BADGEREAD_BADCRC = 4;
