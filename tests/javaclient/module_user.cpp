// module_user.cpp - a program built like a producer that links the delivered object module
// javaclient.o: it defines the debug flag itself and pings the server on the given port.
// Exit code: 0 when the ping was answered "OK", 1 when not, 2 on bad usage.
#include <cstdlib>

#include "javacall.h"

bool g_isProfile = false;

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    g_isProfile = getenv("MODULE_USER_DEBUG") != nullptr;
    JavaCall call(nullptr, atoi(argv[1]));
    return call.SendPing() == 1 ? 0 : 1;
}
