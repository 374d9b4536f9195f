// sdnotify.h - tells the service manager what the daemon is doing (READY=1, STOPPING=1).
//
// systemd starts a Type=notify service with NOTIFY_SOCKET naming a datagram socket; a state
// line sent there says the daemon is ready or stopping. Without NOTIFY_SOCKET (a foreground run,
// a Type=simple unit) nothing is sent, so the daemon needs no service manager.
#pragma once

// Sends `state` (for instance "READY=1") to $NOTIFY_SOCKET, a path or, with a leading '@', an
// abstract socket name. Returns true when it was sent, false when there is no socket to tell or
// the send failed; the daemon goes on either way.
bool NotifyServiceManager(const char* state);
