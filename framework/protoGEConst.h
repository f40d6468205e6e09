// Control characters of the device wire protocols and the track separator of card data.
#pragma once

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
