// The line events of an open serial port and the state the port shares with their source, the
// system's (transport/linux: a tty watched with epoll; transport/win32: a COM port and
// WaitCommEvent).
#pragma once
#if defined(_WIN32)
#include "transport/win32/SerialEvents.h"
#else
#include "transport/linux/SerialEvents.h"
#endif
