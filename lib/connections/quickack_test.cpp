// The quick-acknowledging stream around TCP connections.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <utility>

#include "connections/internal/internal.h"
#include "util/unique_fd.h"

namespace qm::connections::internal {
namespace {

// Both ends of a TCP connection over 127.0.0.1.
std::pair<std::unique_ptr<Stream>, std::unique_ptr<Stream>> LoopbackPair() {
  // One thread can do all the steps in turn: with a backlog of 1 the kernel completes the connect
  // before accept4 is called. The first stream returned is the dialing end, the second the
  // accepted one; on failure both are null.
  util::UniqueFd ln(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The port is left at 0, so the kernel picks a free one and getsockname writes it back into
  // addr, which the connect below then uses.
  if (::bind(ln.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(ln.Get(), 1) != 0 ||
      ::getsockname(ln.Get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ADD_FAILURE() << "listen: " << std::strerror(errno);
    return {};
  }
  util::UniqueFd dialed(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (::connect(dialed.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ADD_FAILURE() << "connect: " << std::strerror(errno);
    return {};
  }
  util::UniqueFd accepted(::accept4(ln.Get(), nullptr, nullptr, SOCK_CLOEXEC));
  auto a = FdStream::New(std::move(dialed));
  auto b = FdStream::New(std::move(accepted));
  if (!a || !b) {
    ADD_FAILURE() << "streams";
    return {};
  }
  return {std::move(*a), std::move(*b)};
}

// Collects up to n bytes over as many reads as it takes, since TCP may split them. A read error
// ends it early, so the caller's comparison shows what did arrive.
std::string ReadSome(Stream& s, size_t n) {
  std::string out;
  while (out.size() < n) {
    uint8_t buf[256];
    auto got = s.Read(std::span(buf, std::min(sizeof buf, n - out.size())));
    if (!got) break;
    out.append(reinterpret_cast<const char*>(buf), *got);
  }
  return out;
}

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(QuickAckStream, CarriesDataBothWaysAndItsCloseEndsTheConnection) {
  auto [near, far] = LoopbackPair();
  ASSERT_TRUE(near && far);
  Stream* raw = near.get();
  std::unique_ptr<Stream> wrapped = QuickAckStream::Wrap(std::move(near));
  ASSERT_NE(wrapped.get(), raw) << "a TCP stream is wrapped";

  ASSERT_FALSE(far->Write(Bytes("request")));
  EXPECT_EQ(ReadSome(*wrapped, 7), "request");
  // Three parts of 4, 1 and 4 bytes must reach the peer as 9 bytes in order.
  const std::span<const uint8_t> parts[] = {Bytes("head"), Bytes("-"), Bytes("tail")};
  ASSERT_FALSE(wrapped->WriteV(parts));
  EXPECT_EQ(ReadSome(*far, 9), "head-tail");
  // The wrapper passes on the address of the stream inside it.
  EXPECT_EQ(wrapped->RemoteAddr(), far->LocalAddr());

  // The wrapper's own descriptor must not keep the connection open once the stream is closed.
  ASSERT_FALSE(wrapped->Close());
  // Bounds the read, so a connection left open fails the test instead of hanging it; the error
  // check below tells that time-out from a real end.
  far->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(10));
  uint8_t b;
  auto end = far->Read(std::span(&b, 1));
  ASSERT_FALSE(end);
  EXPECT_FALSE(end.error().Is(ErrTimeout)) << "the peer saw no end: " << end.error().message();
  EXPECT_TRUE(wrapped->Read(std::span(&b, 1)).error().Is(ErrClosed));
}

TEST(QuickAckStream, LeavesOtherStreamsAsTheyAre) {
  auto pair = SocketPair();
  ASSERT_TRUE(pair);
  Stream* raw = pair->first.get();
  // Pointer equality shows that the very same stream came back, with no wrapper around it.
  EXPECT_EQ(QuickAckStream::Wrap(std::move(pair->first)).get(), raw) << "a local socket";
}

}  // namespace
}  // namespace qm::connections::internal
