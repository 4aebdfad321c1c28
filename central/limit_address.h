#pragma once
// The address a peer counts under in the server's and the site's per-address limits. Every
// loopback source (127.0.0.0/8, ::1, ::ffff:127.x) is this host: a local user other than the
// server's own (or root) is one address whatever source it binds, told apart by the owner the
// socket table shows for the other end. The server's own user keeps an address per source,
// as the service keeps its own user's loopback peers apart from other local users.
#include <string>

struct sockaddr;

// Every other local user's share: no address's text.
constexpr const char* kLocalUsersAddress = "this host";

bool IsLoopbackPeer(const sockaddr* peer);
// fd: the accepted (connected) socket; ip: the peer's address as text. A loopback peer whose
// owner cannot be told (IPv6, a socket already let go) counts as the other local users.
std::string LimitAddressOf(int fd, const sockaddr* peer, const std::string& ip);
// The same, reading the peer's address from fd.
std::string LimitAddressOf(int fd, const std::string& ip);
