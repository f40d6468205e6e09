// The event thread of an open serial port and the state it shares with its port: the system's
// (transport/linux: a tty watched with epoll; transport/win32: a COM port and WaitCommEvent).
#pragma once
#if defined(_WIN32)
#include "transport/win32/SerialEventThread.h"
#else
#include "transport/linux/SerialEventThread.h"
#endif
