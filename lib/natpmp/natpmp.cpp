/*
 * Each call builds a fixed-size big-endian request and hands it to rpc together with the exact
 * answer size it expects. rpc opens a socket, sends, waits for the gateway and checks the answer
 * before returning its bytes. Because a successful rpc returns exactly the requested size, the
 * callers read fields at fixed offsets without bounds checks of their own. A Client keeps nothing
 * between calls but its constructor arguments.
 */
#include "natpmp/natpmp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/format.h"
#include "util/unique_fd.h"

namespace qm::natpmp {

namespace {

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
// Each byte is widened before its shift, so a top byte of 128 or more does not overflow a signed
// int. The bytes 0, 0, 1, 0 give 256.
uint32_t be32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 |
         static_cast<uint32_t>(p[2]) << 8 | p[3];
}
// High byte first: 22000 is stored as 0x55, 0xF0.
void put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void put32(uint8_t* p, uint32_t v) {
  put16(p, static_cast<uint16_t>(v >> 16));
  put16(p + 2, static_cast<uint16_t>(v));
}

}  // namespace

Client::Client(dialer::IP gateway, std::chrono::nanoseconds timeout, int port)
    : gateway_(std::move(gateway)), timeout_(timeout), port_(port) {}

Result<GetExternalAddressResult> Client::GetExternalAddress() {
  const uint8_t msg[2] = {0, 0};
  auto r = rpc(msg, 12);
  if (!r) return Unexpected(r.error());
  GetExternalAddressResult out;
  // Bytes 0 to 3 hold version, opcode and result code, which rpc has already checked, so the
  // payload starts at offset 4.
  out.SecondsSinceStartOfEpoc = be32(r->data() + 4);
  std::memcpy(out.ExternalIPAddress.data(), r->data() + 8, 4);
  return out;
}

Result<AddPortMappingResult> Client::AddPortMapping(std::string_view protocol, int internal_port,
                                                    int requested_external_port,
                                                    int lifetime_s) {
  uint8_t opcode;
  if (protocol == "udp") {
    opcode = 1;
  } else if (protocol == "tcp") {
    opcode = 2;
  } else {
    return Unexpected(Errorf("unknown protocol %v", protocol));
  }
  uint8_t msg[12] = {0, opcode, 0, 0};
  put16(msg + 4, static_cast<uint16_t>(internal_port));
  put16(msg + 6, static_cast<uint16_t>(requested_external_port));
  put32(msg + 8, static_cast<uint32_t>(lifetime_s));
  auto r = rpc(msg, 16);
  if (!r) return Unexpected(r.error());
  AddPortMappingResult out;
  out.SecondsSinceStartOfEpoc = be32(r->data() + 4);
  out.InternalPort = be16(r->data() + 8);
  out.MappedExternalPort = be16(r->data() + 10);
  out.PortMappingLifetimeInSeconds = be32(r->data() + 12);
  return out;
}

Result<std::vector<uint8_t>> Client::rpc(std::span<const uint8_t> msg, size_t result_size) {
  // Guards the four-byte copy into the socket address and the four-byte source comparison below.
  if (gateway_.size() != 4) {
    return Unexpected(Errorf("gateway %s is not an IPv4 address", dialer::IPString(gateway_)));
  }
  util::UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock) return Unexpected(Error::FromErrno(errno, "socket"));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port_));
  std::memcpy(&to.sin_addr, gateway_.data(), 4);

  // Not connected: the kernel would drop answers from other sources silently, and those are
  // what makes the request go out again.
  const auto deadline = std::chrono::steady_clock::now() + timeout_;
  std::vector<uint8_t> buf(result_size);
  bool send = true;  // once, and again only after a datagram from another source
  // With a zero or negative time-out the loop body never runs: nothing is sent and the call
  // reports a time-out.
  while (std::chrono::steady_clock::now() < deadline) {
    if (send && ::sendto(sock.Get(), msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&to),
                         sizeof to) < 0) {
      return Unexpected(Error::FromErrno(errno, Sprintf("write udp: %s", std::strerror(errno))));
    }
    send = false;
    // Rounding up keeps a remainder such as 0.4 ms from becoming a zero wait that would spin. The
    // deadline can also pass after the loop test, and a negative value would make poll wait
    // forever, hence the clamp to 0.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{sock.Get(), POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    if (ready < 0) {
      // The wait resumes with the time left; send is already false, so a signal causes no second
      // request.
      if (errno == EINTR) continue;
      return Unexpected(Error::FromErrno(errno, "poll"));
    }
    if (ready == 0) continue;  // the deadline passed
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    // MSG_TRUNC gives the datagram's real size, so an oversized answer is not taken as fitting.
    ssize_t n = ::recvfrom(sock.Get(), buf.data(), buf.size(), MSG_TRUNC,
                           reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Unexpected(Error::FromErrno(errno, Sprintf("read udp: %s", std::strerror(errno))));
    }
    // Address and port must both match, so a datagram from the gateway's address but another port
    // counts as foreign too. The resend happens at the top of the loop and does not extend the
    // deadline.
    if (from.sin_family != AF_INET || std::memcmp(&from.sin_addr, gateway_.data(), 4) != 0 ||
        ntohs(from.sin_port) != port_) {
      send = true;
      continue;
    }
    // This also rejects an empty datagram, and makes the fixed indexes below valid.
    if (static_cast<size_t>(n) != result_size) {
      return Unexpected(Errorf("unexpected result size %d, expected %d", n, result_size));
    }
    if (buf[0] != 0) return Unexpected(Errorf("unknown protocol version %d", buf[0]));
    // An answer carries the request's opcode with the top bit set: 0 becomes 128, 2 becomes 130.
    const int want_op = msg[1] | 128;
    if (buf[1] != want_op) {
      return Unexpected(Errorf("Unexpected opcode %d. Expected %d", buf[1], want_op));
    }
    if (uint16_t code = be16(buf.data() + 2); code != 0) {
      return Unexpected(Errorf("Non-zero result code %d", code));
    }
    return buf;
  }
  return Unexpected(Error("Timed out trying to contact gateway"));
}

}  // namespace qm::natpmp
