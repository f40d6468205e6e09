/* Preloaded into a test's child process: no inotify instance can be had, as when the user's
   instances are used up. */
#include <errno.h>

int inotify_init(void)
{
    errno = EMFILE;
    return -1;
}

int inotify_init1(int flags)
{
    (void)flags;
    errno = EMFILE;
    return -1;
}
