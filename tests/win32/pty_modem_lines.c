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

typedef int (*IoctlFn)(int, unsigned long, ...);

/* The call of real, answered for pseudo-terminals where it fails. */
static int Answer(IoctlFn real, int fd, unsigned long request, void *arg)
{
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

/* The wrapper of an ioctl entry point: fn, answered as above. */
#define IOCTL_WRAPPER(fn)                                                                                              \
    int fn(int fd, unsigned long request, ...)                                                                         \
    {                                                                                                                  \
        static IoctlFn real;                                                                                           \
        va_list ap;                                                                                                    \
        va_start(ap, request);                                                                                         \
        void *arg = va_arg(ap, void *);                                                                                \
        va_end(ap);                                                                                                    \
        if (real == NULL)                                                                                              \
            real = (IoctlFn)dlsym(RTLD_NEXT, #fn);                                                                     \
        return Answer(real, fd, request, arg);                                                                         \
    }

IOCTL_WRAPPER(ioctl)
#if defined(__i386__)
/* A 32-bit program built with a 64-bit time_t (32-bit Wine) calls this name instead. */
IOCTL_WRAPPER(__ioctl_time64)
#endif
