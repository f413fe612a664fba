#include "tlsutil/tls.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "tlsutil/listener.h"
#include "tlsutil/test_helpers.h"

namespace qm::tlsutil {
namespace {

using namespace std::chrono_literals;

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::shared_ptr<Config> MustConfig(Settings s) {
  auto cfg = NewConfig(std::move(s));
  EXPECT_TRUE(cfg) << (cfg ? "" : cfg.error().message());
  return cfg ? *cfg : nullptr;
}

struct Pair {
  std::unique_ptr<Conn> client, server;
};

// A client and a server over a socket pair, each with its own settings; the handshake has not
// run yet.
Pair MakePair(const Settings& client, const Settings& server) {
  auto sp = SocketPair();
  EXPECT_TRUE(sp);
  auto c = Conn::Client(MustConfig(client), std::move(sp->first));
  auto s = Conn::Server(MustConfig(server), std::move(sp->second));
  EXPECT_TRUE(c && s);
  return {std::move(*c), std::move(*s)};
}

// Runs both handshakes at once and returns their errors.
std::pair<Error, Error> Handshake(Pair& p) {
  Error server_err;
  std::jthread t([&] { server_err = p.server->Handshake(); });
  Error client_err = p.client->Handshake();
  t.join();
  return {client_err, server_err};
}

// A pair whose client reaches its socket through a wrapper W (at *wrapper), handshaken.
template <typename W>
Pair WrappedPair(W*& wrapper) {
  auto sp = SocketPair();
  EXPECT_TRUE(sp);
  auto w = std::make_unique<W>(std::move(sp->first));
  wrapper = w.get();
  auto c = Conn::Client(MustConfig(DeviceSettings(MakeCertificate())), std::move(w));
  auto s = Conn::Server(MustConfig(DeviceSettings(MakeCertificate())), std::move(sp->second));
  EXPECT_TRUE(c && s);
  Pair p{std::move(*c), std::move(*s)};
  auto [ce, se] = Handshake(p);
  EXPECT_FALSE(ce) << ce.message();
  EXPECT_FALSE(se) << se.message();
  return p;
}

TEST(Conn, DeviceSettingsNegotiateTheProtocolAndSeeBothCertificates) {
  Certificate a = MakeCertificate(), b = MakeCertificate();
  Pair p = MakePair(DeviceSettings(a), DeviceSettings(b));
  auto [ce, se] = Handshake(p);
  ASSERT_FALSE(ce) << ce.message();
  ASSERT_FALSE(se) << se.message();
  for (auto [conn, peer] : {std::pair{p.client.get(), &b}, std::pair{p.server.get(), &a}}) {
    ConnectionState st = conn->State();
    EXPECT_TRUE(st.handshake_complete);
    EXPECT_TRUE(st.negotiated_protocol_is_mutual);
    EXPECT_EQ(st.negotiated_protocol, "bep/1.0");
    EXPECT_EQ(st.version, TLS1_3_VERSION);
    ASSERT_EQ(st.peer_certificates.size(), 1u);
    EXPECT_EQ(st.peer_certificates[0], peer->der[0]);
  }
  EXPECT_FALSE(p.client->VerifyHostname("quillmere"));
  EXPECT_TRUE(p.client->VerifyHostname("other"));
}

// Under TLS 1.2 the server's order of the six suites decides, limited by its key type.
TEST(Conn, TLS12PicksTheFirstSuiteTheKeyAllows) {
  struct Case {
    int bits;
    uint16_t suite;
  } cases[] = {{0, 0xC02B}, {2048, 0xC02F}};
  for (const Case& c : cases) {
    Settings client = DeviceSettings(MakeCertificate());
    Settings server = DeviceSettings(MakeCertificate("quillmere", c.bits));
    auto cfg = NewConfig(client);
    ASSERT_TRUE(cfg);
    SSL_CTX_set_max_proto_version((*cfg)->ctx(), TLS1_2_VERSION);
    auto sp = SocketPair();
    ASSERT_TRUE(sp);
    auto cl = Conn::Client(*cfg, std::move(sp->first));
    auto sv = Conn::Server(MustConfig(server), std::move(sp->second));
    Pair q{std::move(*cl), std::move(*sv)};
    auto [ce, se] = Handshake(q);
    ASSERT_FALSE(ce) << ce.message();
    ASSERT_FALSE(se) << se.message();
    EXPECT_EQ(q.server->State().version, TLS1_2_VERSION);
    EXPECT_EQ(q.server->State().cipher_suite, c.suite) << "bits " << c.bits;
    EXPECT_EQ(q.client->State().cipher_suite, c.suite);
  }
}

TEST(Conn, PeerWithoutCertificateOrProtocolStillConnects) {
  Settings bare;  // no certificate, no ALPN: a client that only speaks TLS
  Pair p = MakePair(bare, DeviceSettings(MakeCertificate()));
  auto [ce, se] = Handshake(p);
  ASSERT_FALSE(ce) << ce.message();
  ASSERT_FALSE(se) << se.message();
  EXPECT_TRUE(p.server->State().peer_certificates.empty());
  EXPECT_FALSE(p.server->State().negotiated_protocol_is_mutual);
  EXPECT_EQ(p.server->State().negotiated_protocol, "");
}

TEST(Conn, BothDirectionsAtOnceKeepEveryByte) {
  Pair p = MakePair(DeviceSettings(MakeCertificate()), DeviceSettings(MakeCertificate()));
  constexpr size_t kSize = 4 << 20;
  std::vector<uint8_t> a(kSize), b(kSize);
  for (size_t i = 0; i < kSize; i++) {
    a[i] = static_cast<uint8_t>(i * 7);
    b[i] = static_cast<uint8_t>(i * 13 + 1);
  }
  // Each side writes on one thread and reads on another; no handshake was run beforehand.
  auto run = [](Conn& c, const std::vector<uint8_t>& out, std::vector<uint8_t>& in) {
    std::jthread w([&] { EXPECT_FALSE(c.Write(out)); });
    in.resize(out.size());
    EXPECT_FALSE(ReadFull(c, in));
  };
  std::vector<uint8_t> got_a, got_b;
  std::jthread s([&] { run(*p.server, b, got_a); });
  run(*p.client, a, got_b);
  s.join();
  EXPECT_TRUE(got_a == a);
  EXPECT_TRUE(got_b == b);
}

// Holds every write to the socket until opened, so a test can keep records waiting for it.
class GatedStream final : public ForwardingStream {
 public:
  using ForwardingStream::ForwardingStream;
  Error Write(std::span<const uint8_t> data) override {
    Wait();
    return ForwardingStream::Write(data);
  }
  Error WriteV(std::span<const std::span<const uint8_t>> parts) override {
    Wait();
    return ForwardingStream::WriteV(parts);
  }
  void Close(bool closed) {
    std::lock_guard lock(mu_);
    closed_ = closed;
    cv_.notify_all();
  }
  // Waits until a write is held at the gate.
  void WaitHeld() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return held_ > 0; });
  }

 private:
  void Wait() {
    std::unique_lock lock(mu_);
    held_++;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !closed_; });
    held_--;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  int held_ = 0;
};

// A read never waits for records the writing side has made but not yet written: while the
// client's socket takes no writes, one write is stuck in it and a second has sealed a header
// and a block behind it, the client still reads what the server sends. Otherwise two
// connections that both write and read at full speed can each stop reading until the other
// reads, and neither ever does.
TEST(Conn, AReadNeverWaitsForWritesStuckOnTheSocket) {
  GatedStream* gate = nullptr;
  Pair p = WrappedPair(gate);
  ASSERT_FALSE(HasFailure());
  std::vector<uint8_t> first(64 << 10, 1), header(12, 2), block(128 << 10, 3);
  gate->Close(true);
  std::jthread w1([&] { EXPECT_FALSE(p.client->Write(first)); });
  gate->WaitHeld();
  std::jthread w2([&] {
    const std::span<const uint8_t> parts[] = {header, block};
    EXPECT_FALSE(p.client->WriteV(parts));
  });
  // The second write has its records made once the connection says so; give it the moment it
  // needs to reach its flush behind the stuck one.
  std::this_thread::sleep_for(100ms);

  const std::string msg = "from the server";
  ASSERT_FALSE(p.server->Write(Bytes(msg)));
  std::vector<uint8_t> got(msg.size());
  std::atomic<bool> read{false};
  std::jthread reader([&] {
    EXPECT_FALSE(ReadFull(*p.client, got));
    read = true;
  });
  for (int i = 0; i < 500 && !read; i++) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(read) << "the read waited for the stuck writes";
  gate->Close(false);
  reader.join();
  EXPECT_EQ(std::string(got.begin(), got.end()), msg);

  // Both writes then arrive whole and in the order they were made.
  std::vector<uint8_t> want = first;
  want.insert(want.end(), header.begin(), header.end());
  want.insert(want.end(), block.begin(), block.end());
  std::vector<uint8_t> all(want.size());
  ASSERT_FALSE(ReadFull(*p.server, all));
  w1.join();
  w2.join();
  EXPECT_TRUE(all == want);
}

// Counts the writes that reach the socket.
class CountingStream final : public ForwardingStream {
 public:
  using ForwardingStream::ForwardingStream;
  Error Write(std::span<const uint8_t> data) override {
    writes++;
    return ForwardingStream::Write(data);
  }
  Error WriteV(std::span<const std::span<const uint8_t>> parts) override {
    writes++;
    return ForwardingStream::WriteV(parts);
  }
  std::atomic<int> writes{0};
};

// A gathered write arrives as the parts joined, whatever their sizes; a header with its block
// goes to the socket in one write, and a gather larger than what the connection keeps waiting
// is written in pieces as it is sealed.
TEST(Conn, GatheredWritesKeepOrderAndShareSocketWrites) {
  CountingStream* socket = nullptr;
  Pair p = WrappedPair(socket);
  ASSERT_FALSE(HasFailure());

  struct Case {
    const char* name;
    std::vector<size_t> sizes;
    int maxWrites;  // to the socket, for the whole gather
  };
  const Case cases[] = {
      {"header and block", {12, 128 << 10}, 1},
      {"small runs between blocks", {3, 0, 5, 128 << 10, 9, 128 << 10, 1}, 2},
      {"larger than the write chunk", {40, 1 << 20, 7}, 8},
      {"nothing", {0}, 1},
  };
  uint8_t next = 0;
  for (const auto& c : cases) {
    std::vector<std::vector<uint8_t>> parts;
    std::vector<uint8_t> want;
    for (size_t n : c.sizes) {
      parts.emplace_back(n);
      for (auto& b : parts.back()) b = next++;
      want.insert(want.end(), parts.back().begin(), parts.back().end());
    }
    std::vector<std::span<const uint8_t>> spans(parts.begin(), parts.end());
    std::vector<uint8_t> got(want.size());
    std::jthread reader([&] { EXPECT_FALSE(ReadFull(*p.server, got)) << c.name; });
    const int before = socket->writes;
    EXPECT_FALSE(p.client->WriteV(spans)) << c.name;
    reader.join();
    EXPECT_TRUE(got == want) << c.name;
    EXPECT_LE(socket->writes - before, c.maxWrites) << c.name;
  }
}

// Reads of every size get the stream back intact, records split over reads and several whole
// records joined into one read alike; a read with room for many waiting records is not cut
// to one.
TEST(Conn, ReadsOfAnySizeKeepTheStreamAndJoinWaitingRecords) {
  Pair p = MakePair(DeviceSettings(MakeCertificate()), DeviceSettings(MakeCertificate()));
  auto [ce, se] = Handshake(p);
  ASSERT_FALSE(ce || se);
  constexpr size_t kTotal = 2 << 20;
  std::vector<uint8_t> sent(kTotal);
  for (size_t i = 0; i < kTotal; i++) sent[i] = static_cast<uint8_t>(i * 31 + (i >> 12));
  const size_t read_sizes[] = {1, 7, (16 << 10) - 1, (16 << 10) + 5, 1 << 20};
  for (size_t size : read_sizes) {
    // Uneven writes, so that records end anywhere in the reads.
    std::jthread w([&] {
      for (size_t off = 0, step = 1000; off < kTotal; off += step, step = step * 3 % 70001 + 1) {
        EXPECT_FALSE(p.client->Write(std::span(sent).subspan(off, std::min(step, kTotal - off))));
      }
    });
    std::vector<uint8_t> got;
    std::vector<uint8_t> buf(size);
    while (got.size() < kTotal) {
      auto n = p.server->Read(std::span(buf).first(std::min(size, kTotal - got.size())));
      ASSERT_TRUE(n) << size << ": " << n.error().message();
      got.insert(got.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
    }
    EXPECT_TRUE(got == sent) << "read size " << size;
  }

  // Six full records that all wait in the socket come back from one large read.
  constexpr size_t kWaiting = 6 * (16 << 10);
  ASSERT_FALSE(p.client->Write(std::span(sent).first(kWaiting)));
  std::vector<uint8_t> buf(1 << 20);
  auto n = p.server->Read(buf);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_GT(*n, size_t{16 << 10}) << "one record per read";
  std::vector<uint8_t> got(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
  while (got.size() < kWaiting) {
    auto more = p.server->Read(std::span(buf).first(kWaiting - got.size()));
    ASSERT_TRUE(more) << more.error().message();
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*more));
  }
  EXPECT_TRUE(std::equal(got.begin(), got.end(), sent.begin()));
}

// Breaks the last byte of the socket write it is told to, counting from when it is armed.
class CorruptingStream final : public ForwardingStream {
 public:
  using ForwardingStream::ForwardingStream;
  Error Write(std::span<const uint8_t> data) override {
    if (armed && ++writes == corrupt_write && !data.empty()) {
      std::vector<uint8_t> copy(data.begin(), data.end());
      copy.back() ^= 0x01;
      return ForwardingStream::Write(copy);
    }
    return ForwardingStream::Write(data);
  }
  std::atomic<bool> armed{false};
  int writes = 0;
  int corrupt_write = 0;
};

// A damaged record behind a good one: the good one's data is delivered, and the damage is
// reported by the read after it rather than lost or taking the data with it.
TEST(Conn, DamagedRecordFailsTheReadAfterTheGoodData) {
  CorruptingStream* socket = nullptr;
  Pair p = WrappedPair(socket);
  ASSERT_FALSE(HasFailure());
  socket->corrupt_write = 2;
  socket->armed = true;
  ASSERT_FALSE(p.client->Write(Bytes("good record")));
  ASSERT_FALSE(p.client->Write(Bytes("damaged record")));
  uint8_t buf[4096];
  auto first = p.server->Read(buf);
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *first), "good record");
  auto second = p.server->Read(buf);
  ASSERT_FALSE(second) << "read " << *second << " bytes of a damaged record";
  EXPECT_EQ(second.error().message().rfind("tls: ", 0), 0u) << second.error().message();
}

TEST(Conn, DeadlinesAndCloseReachABlockedReader) {
  Pair p = MakePair(DeviceSettings(MakeCertificate()), DeviceSettings(MakeCertificate()));
  auto [ce, se] = Handshake(p);
  ASSERT_FALSE(ce || se);
  uint8_t buf[16];
  p.server->SetReadDeadline(std::chrono::steady_clock::now() + 50ms);
  auto r = p.server->Read(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrTimeout)) << r.error().message();
  p.server->SetReadDeadline(Stream::kNoDeadline);

  std::jthread closer([&] {
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(p.server->Close());
  });
  auto start = std::chrono::steady_clock::now();
  r = p.server->Read(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrClosed)) << r.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // The peer sees the end of the stream.
  auto cr = p.client->Read(buf);
  ASSERT_FALSE(cr);
  EXPECT_TRUE(cr.error().Is(ErrEOF)) << cr.error().message();
}

TEST(Conn, HandshakeWithAPlainPeerFails) {
  auto sp = SocketPair();
  ASSERT_TRUE(sp);
  auto server = Conn::Server(MustConfig(DeviceSettings(MakeCertificate())), std::move(sp->first));
  ASSERT_TRUE(server);
  ASSERT_FALSE(sp->second->Write(Bytes("GET / HTTP/1.1\r\n\r\n")));
  Error err = (*server)->Handshake();
  EXPECT_TRUE(err);
  EXPECT_EQ(err.message().rfind("tls: ", 0), 0u) << err.message();
  EXPECT_EQ((*server)->Handshake(), err) << "the first result is kept";
}

}  // namespace
}  // namespace qm::tlsutil
