// What every layer of the badge libraries shares: device and exchange states, coercivity, the
// reader messages that protocols and channels post to a reader's window, the control bytes of the
// device wire protocols and the device command codes.
#pragma once
#include "tbplatform.h"

#include <cstdint>

// A device as its protocol sees it: starting up, answering, not answering.
enum TStatiDispo { sdStart = 0, sdAttivo = 1, sdTimeout = 2 };

// Exchange state of a protocol: idle, or waiting for the device's answer.
enum TStatoColloquio { scNoData = 0, scAttesa = 1 };

// Coercivity of a magnetic card.
enum TCoercitivity { loco = 0, hico = 1 };

// Reader messages posted to a badge reader's window.
constexpr UINT WMP_PROTERROR = WM_USER + 1;     // 1025: LParam is a TStdMessage, owned by the receiver
constexpr UINT WMP_BADGEREAD = WM_USER + 200;   // 1224: LParam a TBadgeRead, owned by the receiver
constexpr UINT WMP_BADGESTATUS = WM_USER + 201; // 1225: LParam the new card status
constexpr UINT WMP_COMMERROR = WM_USER + 202;   // 1226
constexpr UINT WMP_TIMEOUT = WM_USER + 203;     // 1227
constexpr UINT WMP_RESTORE = WM_USER + 205;     // 1229
constexpr UINT WMP_BADINSERT = WM_USER + 206;   // 1230
constexpr UINT WMP_DEVERROR = WM_USER + 207;    // 1231: WParam command code, LParam device error code
constexpr UINT WMP_CMDDONE = WM_USER + 209;     // 1233: WParam command code

// The system's device-change message, and the event codes the drivers use of it (on Windows the
// system's headers define them).
#if defined(_WIN32)
#include <dbt.h>
#else
constexpr UINT WM_DEVICECHANGE = 0x0219;            // 537
constexpr WPARAM DBT_DEVNODES_CHANGED = 0x0007;     // the device tree changed
constexpr WPARAM DBT_DEVICEARRIVAL = 0x8000;        // a device has arrived
constexpr WPARAM DBT_DEVICEREMOVECOMPLETE = 0x8004; // a device has been removed
constexpr uint32_t DBT_DEVTYP_PORT = 3;             // the device is a port
#endif

// Results of a read (TBadgeRead::Result, carried by WMP_BADGEREAD).
constexpr LPARAM BADGEREAD_OK = 2;
constexpr LPARAM BADGEREAD_FAILED = 3;
constexpr LPARAM BADGEREAD_BADCRC = 4;

// Control characters of the device wire protocols.
constexpr unsigned char STX = 0x02;
constexpr unsigned char ETX = 0x03;
constexpr unsigned char EOT = 0x04;
constexpr unsigned char ENQ = 0x05;
constexpr unsigned char ACK = 0x06;
constexpr unsigned char CR = 0x0D;
constexpr unsigned char DLE = 0x10;
constexpr unsigned char NAK = 0x15;
constexpr unsigned char ESC = 0x1B;
constexpr unsigned char FS = 0x1C;

// Joins the texts of several tracks in card data, in the order 1, 2, 3.
constexpr char TrackSeparator = '\r';

// Device command codes carried with WMP_DEVERROR and WMP_CMDDONE.
constexpr unsigned char CMD_INIT = '0';
constexpr unsigned char CMD_READ = '6';
constexpr unsigned char CMD_WRITE = '7';
