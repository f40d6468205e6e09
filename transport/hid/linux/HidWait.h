// The Linux backends' waits: a device descriptor beside the read thread's close event, and the
// backend's notification descriptor watched for the controller's window.
#pragma once
#include "transport/hid/HidBackend.h"

// Sleeps in poll until fd is readable (or hung up, or failed) or close is signalled.
THidConnection::TWait WaitForDescriptor(int fd, tb::TEvent &close);
