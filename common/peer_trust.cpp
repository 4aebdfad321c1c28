/*
 * Keeps the trust facts that request dispatch asks about a peer. Address tests compare an IPv4
 * address against loopback and against the adapters' addresses and netmasks, either from a given
 * list or from the snapshot kept in memory. Log-in states live in two maps behind one process-wide
 * mutex: one per connection or UDT socket, and one per relay session capped at kMaxRelayLogins. In
 * both maps a refusal, once stored, is never overwritten.
 */
#include "common/peer_trust.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>

#include "platform/adapter_watch.h"
#include "platform/net_info.h"
#include "platform/socket_owner.h"

namespace {

bool IsLoopbackIp(uint32_t ipNetOrder) { return (ntohl(ipNetOrder) >> 24) == 127; }

struct LoginEntry {
  uint32_t ip = 0;
  LoginState state = LoginState::kNone;
};

// Key: the connection pointer, or the UDT socket for a UDT peer.
using LoginKey = std::pair<const void*, int>;
std::mutex& LoginMutex() {
  static std::mutex* m = new std::mutex;  // immortal: threads may use it while the service ends
  return *m;
}
std::map<LoginKey, LoginEntry>& Logins() {  // under LoginMutex
  static auto* m = new std::map<LoginKey, LoginEntry>;
  return *m;
}
// A connection keys as {conn, -1} and a UDT socket as {nullptr, sock}, so a connection's key never
// depends on a socket number and the two kinds cannot share a key.
LoginKey KeyOf(const void* conn, int udtSock) {
  return conn != nullptr ? LoginKey{conn, -1} : LoginKey{nullptr, udtSock};
}

struct RelayEntry {
  LoginState state = LoginState::kNone;
  // Set once, when the entry is first made, from g_relayOrder; later sets do not refresh it.
  uint64_t order = 0;  // when it was first set: the oldest is dropped for a newcomer
};
std::map<std::string, RelayEntry>& RelayLogins() {  // under LoginMutex
  static auto* m = new std::map<std::string, RelayEntry>;
  return *m;
}
uint64_t g_relayOrder = 0;  // under LoginMutex

}  // namespace

bool IsOwnSubnetAddress(uint32_t ipNetOrder, const std::vector<AdapterInfo>& adapters) {
  if (IsLoopbackIp(ipNetOrder)) return true;
  for (const AdapterInfo& a : adapters) {
    for (const AdapterAddress& addr : a.ipv4) {
      // A mask of 0 would put the whole Internet on the LAN.
      if (addr.mask == 0 || addr.addr == 0) continue;
      if ((addr.addr & addr.mask) == (ipNetOrder & addr.mask)) return true;
    }
  }
  return false;
}

bool IsOwnSubnetAddress(uint32_t ipNetOrder) {
  if (IsLoopbackIp(ipNetOrder)) return true;
  // Kept in memory and renewed on the kernel's change reports: asked per connection.
  const AdapterSnapshot& adapters = Plat_AdapterSnapshot();
  // A snapshot that tests false counts as "not on a subnet". Loopback was already accepted above.
  return adapters && IsOwnSubnetAddress(ipNetOrder, *adapters);
}

bool IsThisPcAddress(uint32_t ipNetOrder, const std::vector<AdapterInfo>& adapters) {
  if (IsLoopbackIp(ipNetOrder)) return true;
  for (const AdapterInfo& a : adapters)
    for (const AdapterAddress& addr : a.ipv4)
      if (addr.addr != 0 && addr.addr == ipNetOrder) return true;
  return false;
}

bool IsThisPcAddress(uint32_t ipNetOrder) {
  if (IsLoopbackIp(ipNetOrder)) return true;
  const AdapterSnapshot& adapters = Plat_AdapterSnapshot();
  return adapters && IsThisPcAddress(ipNetOrder, *adapters);
}

uint32_t ShareAddressOf(const sockaddr_in& peer, int fd) {
  const uint32_t ipNetOrder = peer.sin_addr.s_addr;
  // A loopback peer of the same user keeps its own 127.x address as its share. Any other loopback
  // peer, and every peer on one of this PC's own addresses, is folded into kThisPcShare.
  if (IsLoopbackIp(ipNetOrder)) return LoopbackPeerIsSameUser(fd, peer) ? ipNetOrder : kThisPcShare;
  return IsThisPcAddress(ipNetOrder) ? kThisPcShare : ipNetOrder;
}

bool LoopbackPeerUid(int fd, uint32_t& uid, int waitMs) { return Plat_LoopbackPeerUid(fd, uid, waitMs); }

bool LoopbackPeerIsSameUser(int fd, int waitMs) { return Plat_LoopbackPeerIsSameUser(fd, waitMs); }

bool LoopbackPeerIsSameUser(int fd, const sockaddr_in& peer, int waitMs) {
  return Plat_LoopbackPeerIsSameUser(fd, peer, waitMs);
}

void PeerLogin_Set(const void* conn, int udtSock, uint32_t ipNetOrder, LoginState state) {
  std::lock_guard<std::mutex> lock(LoginMutex());
  // operator[] creates a missing entry with state kNone. The address is updated even on a refused
  // entry.
  LoginEntry& e = Logins()[KeyOf(conn, udtSock)];
  e.ip = ipNetOrder;
  // A refusal is final for its connection.
  if (e.state != LoginState::kRefused) e.state = state;
}

LoginState PeerLogin_Get(const void* conn, int udtSock) {
  std::lock_guard<std::mutex> lock(LoginMutex());
  const auto it = Logins().find(KeyOf(conn, udtSock));
  return it == Logins().end() ? LoginState::kNone : it->second.state;
}

void PeerLogin_Forget(const void* conn, int udtSock) {
  std::lock_guard<std::mutex> lock(LoginMutex());
  Logins().erase(KeyOf(conn, udtSock));
}

bool PeerLogin_AddressAccepted(uint32_t ipNetOrder) {
  std::lock_guard<std::mutex> lock(LoginMutex());
  // Linear scan of every live entry, done under the mutex.
  for (const auto& kv : Logins())
    if (kv.second.ip == ipNetOrder && kv.second.state == LoginState::kAccepted) return true;
  return false;
}

void PeerLogin_Clear() {
  std::lock_guard<std::mutex> lock(LoginMutex());
  Logins().clear();
}

void RelayLogin_Set(const std::string& requester, LoginState state) {
  std::lock_guard<std::mutex> lock(LoginMutex());
  auto& m = RelayLogins();
  auto it = m.find(requester);
  if (it == m.end()) {
    // The map is ordered by requester text, so begin() is not the oldest entry. The entry with the
    // smallest order is found by a scan. With 1024 entries, a newcomer evicts the entry given the
    // lowest number.
    if (m.size() >= kMaxRelayLogins) {
      auto oldest = m.begin();
      for (auto e = m.begin(); e != m.end(); ++e)
        if (e->second.order < oldest->second.order) oldest = e;
      m.erase(oldest);
    }
    // A new entry starts at kNone, so the refusal check below lets the first state through.
    it = m.emplace(requester, RelayEntry{LoginState::kNone, ++g_relayOrder}).first;
  }
  if (it->second.state != LoginState::kRefused) it->second.state = state;
}

LoginState RelayLogin_Get(const std::string& requester) {
  std::lock_guard<std::mutex> lock(LoginMutex());
  const auto it = RelayLogins().find(requester);
  return it == RelayLogins().end() ? LoginState::kNone : it->second.state;
}
