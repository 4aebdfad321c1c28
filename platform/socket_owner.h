#pragma once
// Who holds the far end of a loopback TCP connection, read from the kernel's socket table
// (sock_diag), for the trust checks of both the service and the desktop program. Only a socket
// that somebody still holds says who owns it: a closed (orphaned or time-wait) socket is shown
// as root's and is never believed.
#include <netinet/in.h>

#include <cstdint>

// The owner of the socket at the other end of connected loopback IPv4 TCP socket fd. False
// when it cannot be told: not loopback, not found, or not a live held socket. waitMs > 0 waits
// that long for a connection still being opened or not yet accepted (never on an event thread).
bool Plat_LoopbackPeerUid(int fd, uint32_t& uid, int waitMs = 0);
// The same for a socket whose peer address the caller has already (accept's).
bool Plat_LoopbackPeerUid(int fd, const sockaddr_in& peer, uint32_t& uid, int waitMs = 0);
// Whether that owner is this process's effective user or root.
bool Plat_LoopbackPeerIsSameUser(int fd, int waitMs = 0);
bool Plat_LoopbackPeerIsSameUser(int fd, const sockaddr_in& peer, int waitMs = 0);
// Whether uid is the central server's system user (quarlo-central, which its package makes):
// only root makes users, so its listener on this PC is the packaged server's.
bool Plat_IsCentralServerUid(uint32_t uid);
// Whether fd is a TCP socket connected to a 127.x.y.z address.
bool Plat_IsLoopbackConnection(int fd);
