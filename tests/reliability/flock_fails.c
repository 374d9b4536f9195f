/* flock_fails.c - a preloadable stand-in for flock(2) that fails as it does on some network file
 * systems: every call returns -1 with errno ENOLCK. */
#include <errno.h>

int flock(int fd, int operation) {
    (void)fd;
    (void)operation;
    errno = ENOLCK;
    return -1;
}
