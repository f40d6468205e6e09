/* A preload library for Wine in the serial end-to-end test (a Linux shared object): Wine's serial
 * driver waits for line events with the modem and error-counter ioctls, which a pseudo-terminal
 * refuses. Answered here for pseudo-terminals only: the modem lines are up, nothing was counted but
 * the bytes received, which are the bytes waiting to be read (so that new input shows as a change).
 * Everything else goes to the system unchanged. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <linux/serial.h>
#include <stdarg.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

static int IsPty(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && major(st.st_rdev) >= 136 && major(st.st_rdev) <= 143;
}

int ioctl(int fd, unsigned long request, ...)
{
    static int (*real)(int, unsigned long, ...);
    va_list ap;
    va_start(ap, request);
    void *arg = va_arg(ap, void *);
    va_end(ap);
    if (real == NULL)
        real = (int (*)(int, unsigned long, ...))dlsym(RTLD_NEXT, "ioctl");
    int r = real(fd, request, arg);
    if (r == -1 && errno == ENOTTY && IsPty(fd)) {
        switch (request) {
        case TIOCMGET: *(int *)arg = TIOCM_DTR | TIOCM_RTS | TIOCM_CTS | TIOCM_DSR | TIOCM_CAR; return 0;
        case TIOCMSET:
        case TIOCMBIS:
        case TIOCMBIC: return 0;
        case TIOCGICOUNT: {
            /* The bytes waiting count as the bytes received: a change tells of new input. */
            struct serial_icounter_struct *c = arg;
            int queued = 0;
            memset(c, 0, sizeof *c);
            real(fd, FIONREAD, &queued);
            c->rx = queued;
            return 0;
        }
        }
    }
    return r;
}
