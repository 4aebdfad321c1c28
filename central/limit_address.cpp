/*
 * Works out which address a peer counts under in the per-address limits. A peer that is not
 * loopback keeps its own address text. A loopback peer keeps it only when
 * Plat_LoopbackPeerIsSameUser(fd) holds; every other loopback peer shares kLocalUsersAddress.
 */
#include "central/limit_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "platform/socket_owner.h"

bool IsLoopbackPeer(const sockaddr* peer) {
  if (peer == nullptr) return false;
  if (peer->sa_family == AF_INET) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(peer);
    return (ntohl(sin->sin_addr.s_addr) >> 24) == 127;
  }
  if (peer->sa_family == AF_INET6) {
    const in6_addr& a = reinterpret_cast<const sockaddr_in6*>(peer)->sin6_addr;
    return IN6_IS_ADDR_LOOPBACK(&a) || (IN6_IS_ADDR_V4MAPPED(&a) && a.s6_addr[12] == 127);
  }
  return false;
}

std::string LimitAddressOf(int fd, const sockaddr* peer, const std::string& ip) {
  if (!IsLoopbackPeer(peer)) return ip;
  return Plat_LoopbackPeerIsSameUser(fd) ? ip : std::string(kLocalUsersAddress);
}

std::string LimitAddressOf(int fd, const std::string& ip) {
  sockaddr_storage peer{};
  socklen_t len = sizeof peer;
  if (fd < 0 || getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return ip;
  return LimitAddressOf(fd, reinterpret_cast<const sockaddr*>(&peer), ip);
}
