// peercheck.h - who runs the Java task server at the other end of a connection.
//
// Any local user may listen on the Java server's port before the real server does, and would
// then receive every Java task's command line and decide its result. A program that asks for it
// (the daemon does at start) gets every JavaCall::Connect checked: the socket at the other end
// is looked up in the kernel's TCP tables, and a server run by any user but root, the program's
// own effective user and one further user the program names is refused; the connection then
// fails as a connection to a port where nobody listens does. Without the request nothing is
// checked, so other programs linking the module connect unchecked.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <string>
#include <vector>

// No further user besides root and the program's own.
constexpr uid_t kNoJavaServerUser = static_cast<uid_t>(-1);

// Turns the check on for this process. `extraUid` is a further user whose server is used, or
// kNoJavaServerUser. `report` (may be null) receives one line for the operators when a server is
// refused: once per owner, and again after a server of an allowed user was met in between. Call
// once at start, before any JavaCall connects.
void RequireJavaServerOwner(uid_t extraUid, void (*report)(const char* line));

// True when the check is off, or when the server at the other end of the connected IPv4 `socket`
// is run by an allowed user. False also when its owner cannot be found.
bool JavaServerOwnerAllowed(int socket);

// The owners of the socket at the other end of the TCP connection from `local` to `peer`, from
// the text of /proc/net/tcp and /proc/net/tcp6 (either or both, rows in any order): the uid of
// the socket that accepted the connection once the server has accepted it; before that (its
// inode is still 0, and some kernels show root as its uid) the uids of the listening sockets it
// waits in. Empty when the tables show neither.
std::vector<uid_t> PeerSocketOwners(const std::string& tables, const sockaddr_in& local, const sockaddr_in& peer);
