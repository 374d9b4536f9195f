/* getpwuid_fails.c - a preloadable getpwuid_r whose name service fails (EIO) for one user id,
 * KVT_PASSWD_FAILS_UID; every other call goes to the C library's own. */
#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <dlfcn.h>
#include <errno.h>
#include <pwd.h>
#include <stdlib.h>

typedef int (*GetpwuidR)(uid_t, struct passwd*, char*, size_t, struct passwd**);

int getpwuid_r(uid_t uid, struct passwd* entry, char* buffer, size_t size, struct passwd** result) {
    const char* failing = getenv("KVT_PASSWD_FAILS_UID");
    if (failing && (uid_t)strtoul(failing, NULL, 10) == uid) {
        *result = NULL;
        return EIO;
    }
    GetpwuidR real = (GetpwuidR)dlsym(RTLD_NEXT, "getpwuid_r");
    if (!real) {
        *result = NULL;
        return ENOSYS;
    }
    return real(uid, entry, buffer, size, result);
}
