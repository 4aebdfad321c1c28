/*
 * Drives a test peer over one UDP socket. Bind opens the socket on a free port. Punch sends hole
 * punches to the PC's peer-to-peer port until a matching answer arrives. ConnectUdt then hands
 * that same socket to a rendezvous UDT connection. Rendezvous can first ask a central server for
 * the PC's address over the bound socket. Punch, Rendezvous and ConnectUdt each fail at once when
 * no UDP socket is held. After ConnectUdt the socket belongs to UDT, and SendRaw and ReadMessage
 * carry one CommandHeader message per UDT message until Close releases everything.
 */
#include "tests/support/udt_device_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "common/proto_p2p.h"
#include "common/sockets.h"

namespace {

// Only numeric IPv4 text parses: inet_pton rejects a host name such as "localhost", so callers get
// false. The struct is zeroed first so its unused bytes are defined.
bool Address(const std::string& host, uint16_t port, sockaddr_in& out) {
  out = sockaddr_in{};
  out.sin_family = AF_INET;
  out.sin_port = htons(port);
  return inet_pton(AF_INET, host.c_str(), &out.sin_addr) == 1;
}

}  // namespace

// UDT::startup runs once per client object, before any UDT socket is made.
UdtDeviceClient::UdtDeviceClient() { UDT::startup(); }

uint16_t UdtDeviceClient::Bind(const std::string& localIp) {
  // Closing first means a second Bind drops any earlier UDP or UDT socket. Port 0 lets the kernel
  // pick a free port, and getsockname reads back which one, e.g. 40312. A return of 0 therefore
  // always means failure.
  Close();
  sockaddr_in local{};
  if (!Address(localIp, 0, local)) return 0;
  m_udp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (m_udp < 0 || bind(m_udp, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return 0;
  socklen_t len = sizeof local;
  getsockname(m_udp, reinterpret_cast<sockaddr*>(&local), &len);
  return ntohs(local.sin_port);
}

bool UdtDeviceClient::Punch(const std::string& host, uint16_t p2pPort, std::chrono::milliseconds wait) {
  sockaddr_in pc{}, self{};
  socklen_t len = sizeof self;
  if (m_udp < 0 || !Address(host, p2pPort, pc) ||
      getsockname(m_udp, reinterpret_cast<sockaddr*>(&self), &len) != 0)
    return false;
  // The PC's address and port go in the A fields and this socket's own bound address and port in
  // the B fields, all in host byte order.
  HolePunchBody punch;
  punch.addrA = ntohl(pc.sin_addr.s_addr);
  punch.portA = p2pPort;
  punch.addrB = ntohl(self.sin_addr.s_addr);
  punch.portB = ntohs(self.sin_port);
  uint8_t bytes[kHolePunchSize];
  EncodeHolePunch(punch, bytes);
  // Whatever an earlier attempt left queued (answers, a given-up handshake) would mislead the
  // rendezvous that follows.
  uint8_t stale[kP2PDatagramMax];
  while (recv(m_udp, stale, sizeof stale, MSG_DONTWAIT) >= 0) {
  }
  // Sent again every half second until the answer comes (a datagram may be lost).
  const auto end = std::chrono::steady_clock::now() + wait;
  // Each pass sends once, then polls in 20 ms steps until half a second passes or the wait ends.
  // With a 700 ms wait, sends go out at about 0 and 500 ms, and the last window lasts only 200 ms.
  while (std::chrono::steady_clock::now() < end) {
    sendto(m_udp, bytes, sizeof bytes, 0, reinterpret_cast<sockaddr*>(&pc), sizeof pc);
    const auto resend = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (std::chrono::steady_clock::now() < std::min(resend, end)) {
      pollfd p{m_udp, POLLIN, 0};
      if (poll(&p, 1, 20) <= 0) continue;
      uint8_t in[kP2PDatagramMax];
      const ssize_t n = recv(m_udp, in, sizeof in, MSG_DONTWAIT);
      // Only a datagram exactly kHoleAckSize long whose header carries kP2PCmdHolePunch counts as
      // the answer; anything else is read and dropped.
      if (n == static_cast<ssize_t>(kHoleAckSize) && DecodeP2PHeader(in).command == kP2PCmdHolePunch)
        return true;
    }
  }
  return false;
}

bool UdtDeviceClient::Rendezvous(const std::string& centralHost, uint16_t centralPort,
                                 const std::string& email, const std::string& pcPasswordText,
                                 std::string& pcHost, uint16_t& pcPort, std::chrono::milliseconds wait) {
  sockaddr_in server{};
  if (m_udp < 0 || !Address(centralHost, centralPort, server)) return false;
  RendezvousRequest req;
  req.email = email;
  req.password = pcPasswordText;
  uint8_t bytes[kRendezvousSize];
  EncodeRendezvousRequest(req, bytes);
  // Unlike Punch, the request goes out once and is never resent; a short or failed send ends the
  // call at once.
  if (sendto(m_udp, bytes, sizeof bytes, 0, reinterpret_cast<sockaddr*>(&server), sizeof server) !=
      static_cast<ssize_t>(sizeof bytes))
    return false;
  const auto end = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{m_udp, POLLIN, 0};
    if (poll(&p, 1, 20) <= 0) continue;
    uint8_t in[kP2PDatagramMax];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = recvfrom(m_udp, in, sizeof in, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
    // Only a reply of the hole-ack size, from the server's port, with command kP2PCmdAck is used;
    // other datagrams are skipped until the deadline.
    if (n != static_cast<ssize_t>(kHoleAckSize) || from.sin_port != server.sin_port ||
        DecodeP2PHeader(in).command != kP2PCmdAck)
      continue;
    const HoleAckBody ack = DecodeHoleAckBody(in + kP2PHeaderSize);
    // A zero address or port is a refusal and ends the call without waiting further. pcHost and
    // pcPort are written only on success.
    if (ack.addr1 == 0 || ack.port1 == 0) return false;  // refused
    in_addr a{};
    // The ack body is in host byte order, so htonl restores network order before inet_ntop formats
    // it.
    a.s_addr = htonl(ack.addr1);
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a, text, sizeof text);
    pcHost = text;
    pcPort = ack.port1;
    return true;
  }
  return false;
}

bool UdtDeviceClient::ConnectUdt(const std::string& host, uint16_t p2pPort,
                                 std::chrono::milliseconds wait) {
  sockaddr_in pc{};
  if (m_udp < 0 || !Address(host, p2pPort, pc)) return false;
  const UDTSOCKET u = UDT::socket(AF_INET, SOCK_DGRAM, 0);
  const bool yes = true, no = false;
  // Rendezvous mode has both ends connect to each other. Turning UDT_RCVSYN off makes receives
  // non-blocking, which ReadMessage relies on.
  UDT::setsockopt(u, 0, UDT_RENDEZVOUS, &yes, sizeof yes);
  UDT::setsockopt(u, 0, UDT_RCVSYN, &no, sizeof no);
  // The number UDT closes later must not be one the test's other sockets take meanwhile.
  m_udp = MoveToUdtDescriptor(m_udp);
  // If bind2 fails, m_udp still holds the moved descriptor, so a later Close closes it.
  if (UDT::bind2(u, m_udp) == UDT::ERROR) {
    UDT::close(u);
    return false;
  }
  m_udtUdp = m_udp;
  m_udp = -1;  // UDT's now
  if (UDT::connect(u, reinterpret_cast<sockaddr*>(&pc), sizeof pc) == UDT::ERROR) {
    UDT::close(u);
    return false;
  }
  const auto end = std::chrono::steady_clock::now() + wait;
  // The state is checked every 2 ms until it leaves CONNECTING or the wait runs out. Anything but
  // CONNECTED closes the UDT socket and fails.
  while (UDT::getsockstate(u) == CONNECTING && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  if (UDT::getsockstate(u) != CONNECTED) {
    UDT::close(u);
    return false;
  }
  m_udt = u;
  return true;
}

bool UdtDeviceClient::Open(const std::string& host, uint16_t p2pPort, std::chrono::milliseconds wait) {
  return Bind() != 0 && Punch(host, p2pPort, wait) && ConnectUdt(host, p2pPort, wait);
}

void UdtDeviceClient::Close() {
  // m_udtUdp is only forgotten, not closed, because closing the UDT socket takes the UDP socket
  // with it.
  if (m_udt != UDT::INVALID_SOCK) UDT::close(m_udt);
  m_udt = UDT::INVALID_SOCK;
  m_udtUdp = -1;
  if (m_udp >= 0) close(m_udp);
  m_udp = -1;
}

bool UdtDeviceClient::SendRaw(const uint8_t* data, size_t len) {
  // Empty messages and messages over kUdtMaxMessage are refused before any send; for example, a
  // 2049-byte message is rejected. Success means UDT accepted every byte as one in-order message.
  if (m_udt == UDT::INVALID_SOCK || len == 0 || len > kUdtMaxMessage) return false;
  return UDT::sendmsg(m_udt, reinterpret_cast<const char*>(data), static_cast<int>(len), -1, true) ==
         static_cast<int>(len);
}

bool UdtDeviceClient::ReadMessage(DeviceMessage& out, std::chrono::milliseconds wait) {
  if (m_udt == UDT::INVALID_SOCK) return false;
  char buf[65536];
  const auto end = std::chrono::steady_clock::now() + wait;
  for (;;) {
    // Non-blocking: a UDT receive time-out would hold back messages already queued.
    const int n = UDT::recvmsg(m_udt, buf, sizeof buf);
    if (n > 0) {
      // header.len counts the header itself, so the body is the bytes from the header's end up to
      // header.len, and bytes after that are dropped. A header.len below the header size or beyond
      // the bytes received fails.
      if (n < static_cast<int>(kCommandHeaderSize)) return false;
      out.header = DecodeCommandHeader(reinterpret_cast<const uint8_t*>(buf));
      if (out.header.len < kCommandHeaderSize || out.header.len > n) return false;
      out.body.assign(buf + kCommandHeaderSize, buf + out.header.len);
      return true;
    }
    // Error 6002 keeps the loop waiting until the deadline, with a 200 µs sleep between tries; any
    // other UDT error fails at once.
    if (n == UDT::ERROR && UDT::getlasterror().getErrorCode() != 6002) return false;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
}
