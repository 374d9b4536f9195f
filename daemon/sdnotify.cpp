// sdnotify.cpp - tells the service manager what the daemon is doing (READY=1, STOPPING=1).
#include "sdnotify.h"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>

#include "closers.h"

bool NotifyServiceManager(const char* state) {
    const char* name = getenv("NOTIFY_SOCKET");
    if (!name || (name[0] != '/' && name[0] != '@')) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    size_t length = strlen(name);
    // The path is sent with an exact length and no terminator, so a name may use up to sizeof
    // sun_path minus one bytes.
    if (length >= sizeof address.sun_path) return false;
    memcpy(address.sun_path, name, length);
    // The abstract name keeps its full length, and its leading NUL counts as part of the name.
    if (address.sun_path[0] == '@') address.sun_path[0] = '\0';   // abstract namespace

    FdCloser socketFd{socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
    if (socketFd.fd < 0) return false;
    // The length is exact rather than sizeof address, because an abstract name is matched byte for
    // byte, trailing zeros included.
    socklen_t size = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
    ssize_t sent = sendto(socketFd.fd, state, strlen(state), MSG_NOSIGNAL,
                          reinterpret_cast<const sockaddr*>(&address), size);
    // A short send counts as a failure.
    return sent == static_cast<ssize_t>(strlen(state));
}
