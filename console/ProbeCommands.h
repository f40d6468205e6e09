// The console program's dealings with the library: the listing, the notification callback and
// the keyboard commands. Everything goes through the exported functions of TolvaBadge.h.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

#include "TolvaBadge.h"

class TProbeConsole;

// Where the program writes (standard output unless a test redirects it).
void SetProbeOutput(std::FILE *out);

// The usage text with the models, the serial ports and the USB-serial adapter's port.
void PrintUsage();
// The --list text: every port of the map with its device, driver and USB adapter (name, ids,
// texts), or why there is none; then the USB-serial adapter's port. Returns the exit status.
int PrintPortList();
// The --help text: the command line, the keys, the models.
void PrintHelp();
// The command list shown at start and by H.
void PrintCommandList();
// "letta tessera: " and the card data, one track per line.
void PrintCardData(const char *data);

// A text query of the library under its buffer protocol, asked first with the given capacity
// and, when the library reports that the text needs more, once more with the capacity it names.
// Empty when the query fails.
std::string QueryText(int32_t(TBAPI *query)(char *, int32_t *), int32_t capacity);

// The notification callback given to TBStartCallBack.
void TBAPI ProbeCallBack(int32_t hReader, uint32_t code, uint32_t value, int32_t userData);

// Acts on one key for the reader `handle`; prompts read their answers from `console`.
// Returns true for the quit key.
bool ProbeKey(int key, int32_t handle, TProbeConsole &console);
