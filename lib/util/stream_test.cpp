#include "util/stream.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>
#include <vector>

namespace qm {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

struct Pair {
  std::unique_ptr<Stream> a, b;
};

Pair MakePair() {
  auto pair = SocketPair();
  if (!pair) ADD_FAILURE() << pair.error().message();
  return Pair{std::move(pair->first), std::move(pair->second)};
}

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(StreamTest, ReadsWhatThePeerWrites) {
  Pair p = MakePair();
  ASSERT_FALSE(p.a->Write(Bytes("hello")));
  uint8_t buf[5];
  ASSERT_FALSE(ReadFull(*p.b, buf));
  EXPECT_EQ(std::string(buf, buf + 5), "hello");
  auto zero = p.b->Read({});
  ASSERT_TRUE(zero.has_value());
  EXPECT_EQ(*zero, 0u);
}

TEST(StreamTest, LargeTransfersBothWaysAtOnce) {
  // Each side writes more than the socket buffers hold before it reads, so this only passes
  // when writes wait for room instead of failing or dropping bytes.
  Pair p = MakePair();
  constexpr size_t kSize = 4 << 20;
  std::vector<uint8_t> out(kSize);
  for (size_t i = 0; i < kSize; i++) out[i] = uint8_t(i * 7);
  auto run = [&](Stream* s, std::vector<uint8_t>* in, Error* werr, Error* rerr) {
    std::jthread writer([&] { *werr = s->Write(out); });
    in->resize(kSize);
    *rerr = ReadFull(*s, *in);
  };
  std::vector<uint8_t> in_a, in_b;
  Error wa, ra, wb, rb;
  {
    std::jthread ta(run, p.a.get(), &in_a, &wa, &ra);
    std::jthread tb(run, p.b.get(), &in_b, &wb, &rb);
  }
  EXPECT_FALSE(wa) << wa.message();
  EXPECT_FALSE(wb) << wb.message();
  EXPECT_FALSE(ra) << ra.message();
  EXPECT_FALSE(rb) << rb.message();
  EXPECT_EQ(in_a, out);
  EXPECT_EQ(in_b, out);
}

TEST(StreamTest, ReadDeadlines) {
  struct Case {
    const char* name;
    SteadyClock::duration from_now;
  };
  for (const Case& c : {Case{"past", -1s}, Case{"now", 0s}, Case{"near", 50ms}}) {
    SCOPED_TRACE(c.name);
    Pair p = MakePair();
    auto start = SteadyClock::now();
    p.b->SetReadDeadline(start + c.from_now);
    uint8_t buf[1];
    auto n = p.b->Read(buf);
    ASSERT_FALSE(n.has_value());
    EXPECT_TRUE(n.error().Is(ErrTimeout)) << n.error().message();
    EXPECT_GE(SteadyClock::now() - start, c.from_now);

    // A time-out leaves the stream usable once the deadline is lifted.
    p.b->SetReadDeadline(Stream::kNoDeadline);
    ASSERT_FALSE(p.a->Write(Bytes("x")));
    n = p.b->Read(buf);
    ASSERT_TRUE(n.has_value()) << n.error().message();
    EXPECT_EQ(buf[0], 'x');
  }
}

TEST(StreamTest, PassedDeadlineFailsEvenWhenTheOperationCouldProceed) {
  // Setting a passed deadline is how an owner stops a reader or writer without closing; it must
  // hold even while bytes keep arriving or the socket has room.
  Pair p = MakePair();
  ASSERT_FALSE(p.a->Write(Bytes("xy")));
  p.b->SetReadDeadline(SteadyClock::now() - 1s);
  uint8_t buf[2];
  auto n = p.b->Read(buf);
  ASSERT_FALSE(n.has_value()) << "read " << *n << " bytes after the deadline";
  EXPECT_TRUE(n.error().Is(ErrTimeout)) << n.error().message();

  p.b->SetWriteDeadline(SteadyClock::now());
  Error err = p.b->Write(Bytes("z"));
  EXPECT_TRUE(err.Is(ErrTimeout)) << err.message();

  // Nothing was consumed or sent: lifting the deadlines gives the bytes as they were.
  p.b->SetDeadline(Stream::kNoDeadline);
  ASSERT_FALSE(ReadFull(*p.b, buf));
  EXPECT_EQ(std::string(buf, buf + 2), "xy");
  ASSERT_FALSE(p.b->Write(Bytes("z")));
  ASSERT_FALSE(ReadFull(*p.a, std::span(buf, 1)));
  EXPECT_EQ(buf[0], 'z');
}

TEST(StreamTest, DeadlineSetWhileBlockedInterruptsRead) {
  Pair p = MakePair();
  Result<size_t> n;
  std::jthread reader([&] {
    uint8_t buf[1];
    n = p.b->Read(buf);
  });
  std::this_thread::sleep_for(20ms);  // let it block without a deadline
  p.b->SetReadDeadline(SteadyClock::now());
  reader.join();
  ASSERT_FALSE(n.has_value());
  EXPECT_TRUE(n.error().Is(ErrTimeout));
}

TEST(StreamTest, WriteDeadlineWhenPeerDoesNotRead) {
  Pair p = MakePair();
  p.a->SetWriteDeadline(SteadyClock::now() + 50ms);
  std::vector<uint8_t> big(16 << 20);
  Error err = p.a->Write(big);
  EXPECT_TRUE(err.Is(ErrTimeout)) << err.message();
}

TEST(StreamTest, CloseUnblocksReaderAndWriter) {
  Pair p = MakePair();
  Result<size_t> read_result;
  Error write_err;
  std::jthread reader([&] {
    uint8_t buf[16];
    read_result = p.b->Read(buf);
  });
  std::jthread writer([&] {
    std::vector<uint8_t> big(16 << 20);  // more than the peer will ever take
    write_err = p.b->Write(big);
  });
  std::this_thread::sleep_for(20ms);  // let both block
  ASSERT_FALSE(p.b->Close());
  reader.join();
  writer.join();
  ASSERT_FALSE(read_result.has_value());
  EXPECT_TRUE(read_result.error().Is(ErrClosed)) << read_result.error().message();
  EXPECT_TRUE(write_err.Is(ErrClosed)) << write_err.message();

  // Later calls fail the same way; a second Close says so too.
  uint8_t buf[1];
  auto again = p.b->Read(buf);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().Is(ErrClosed));
  EXPECT_TRUE(p.b->Write(Bytes("x")).Is(ErrClosed));
  EXPECT_TRUE(p.b->Close().Is(ErrClosed));

  // The peer drains what was written before the close, then sees the end.
  Error drained;
  std::vector<uint8_t> sink(1 << 16);
  for (;;) {
    auto n = p.a->Read(sink);
    if (!n) {
      drained = n.error();
      break;
    }
  }
  EXPECT_TRUE(drained.Is(ErrEOF)) << drained.message();
}

TEST(StreamTest, ReadFullAtTheEnd) {
  Pair p = MakePair();
  ASSERT_FALSE(p.a->Write(Bytes("ab")));
  ASSERT_FALSE(p.a->Close());
  uint8_t buf[4];
  EXPECT_TRUE(ReadFull(*p.b, buf).Is(ErrUnexpectedEOF));
  EXPECT_TRUE(ReadFull(*p.b, buf).Is(ErrEOF));
}

TEST(StreamTest, WriteToClosedPeerFailsWithoutSignal) {
  Pair p = MakePair();
  ASSERT_FALSE(p.b->Close());
  // SIGPIPE would end the test program; the failure must come back as an error.
  Error err;
  for (int i = 0; i < 4 && !err; i++) err = p.a->Write(Bytes("data"));
  EXPECT_TRUE(err);
  EXPECT_FALSE(err.Is(ErrClosed)) << "the local end is still open";
  EXPECT_EQ(err.Errno(), EPIPE) << err.message();
  EXPECT_EQ(err.message(), "write unix: Broken pipe");
}

// More parts than one system call takes, empty ones among them, and more bytes than the
// socket buffers hold: the writer resumes short writes inside a part, and the reader sees
// exactly the joined bytes.
TEST(StreamTest, GatheredWriteSendsThePartsInOrder) {
  Pair p = MakePair();
  std::vector<std::vector<uint8_t>> storage;
  std::vector<uint8_t> want;
  for (int i = 0; i < 150; i++) {
    size_t n = i % 7 == 0 ? 0 : i % 5 == 0 ? 40000 : size_t(i * 13);
    std::vector<uint8_t> part(n);
    for (size_t k = 0; k < n; k++) part[k] = uint8_t(i * 31 + k);
    want.insert(want.end(), part.begin(), part.end());
    storage.push_back(std::move(part));
  }
  std::vector<std::span<const uint8_t>> parts(storage.begin(), storage.end());
  std::vector<uint8_t> got(want.size());
  std::jthread reader([&] { EXPECT_FALSE(ReadFull(*p.b, got)); });
  ASSERT_FALSE(p.a->WriteV(parts));
  reader.join();
  EXPECT_TRUE(got == want);
}

// One read scatters what is there over the parts in order, skipping empty ones; the plain
// form of a stream that cannot scatter fills only its first part.
TEST(StreamTest, ScatteredReadFillsThePartsInOrder) {
  struct Case {
    const char* name;
    std::vector<size_t> parts;
    size_t want;  // of the 100 bytes waiting
  };
  const Case cases[] = {
      {"spill into the second", {10, 200}, 100},
      {"empty parts skipped", {0, 5, 0, 50, 0, 1000}, 100},
      {"less room than waits", {30, 20}, 50},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Pair p = MakePair();
    std::vector<uint8_t> sent(100);
    for (size_t i = 0; i < sent.size(); i++) sent[i] = uint8_t(i + 1);
    ASSERT_FALSE(p.a->Write(sent));
    std::vector<std::vector<uint8_t>> storage;
    for (size_t n : tc.parts) storage.emplace_back(n);
    std::vector<std::span<uint8_t>> parts(storage.begin(), storage.end());
    // The bytes may arrive in pieces: read until the room or the bytes are used up.
    size_t got = 0;
    std::vector<uint8_t> joined;
    while (got < tc.want) {
      std::vector<std::span<uint8_t>> rest;
      size_t skip = got;
      for (auto part : parts) {
        if (skip >= part.size()) {
          skip -= part.size();
          continue;
        }
        rest.push_back(part.subspan(skip));
        skip = 0;
      }
      auto n = p.b->ReadV(rest);
      ASSERT_TRUE(n.has_value()) << n.error().message();
      ASSERT_GT(*n, 0u);
      got += *n;
    }
    EXPECT_EQ(got, tc.want);
    for (const auto& part : storage) joined.insert(joined.end(), part.begin(), part.end());
    joined.resize(tc.want);
    EXPECT_TRUE(std::equal(joined.begin(), joined.end(), sent.begin()));
  }

  Pair p = MakePair();
  std::span<uint8_t> none[] = {{}, {}};
  auto zero = p.b->ReadV(none);
  ASSERT_TRUE(zero.has_value());
  EXPECT_EQ(*zero, 0u) << "no room returns at once";
  ASSERT_FALSE(p.a->Close());
  uint8_t a[4], b[4];
  std::span<uint8_t> two[] = {a, b};
  auto eof = p.b->ReadV(two);
  ASSERT_FALSE(eof.has_value());
  EXPECT_TRUE(eof.error().Is(ErrEOF)) << eof.error().message();
}

TEST(StreamTest, GatheredWriteDeadlineAndClose) {
  Pair p = MakePair();
  std::vector<uint8_t> big(8 << 20);
  std::span<const uint8_t> parts[] = {Bytes("head"), big};
  p.a->SetWriteDeadline(SteadyClock::now() + 50ms);
  Error err = p.a->WriteV(parts);
  EXPECT_TRUE(err.Is(ErrTimeout)) << err.message();
  ASSERT_FALSE(p.a->Close());
  EXPECT_TRUE(p.a->WriteV(parts).Is(ErrClosed));
}

// A stream that has only Write: the plain gathered write joins small parts and passes large
// ones through as they are.
class RecordingStream final : public Stream {
 public:
  Result<size_t> Read(std::span<uint8_t>) override { return Unexpected(ErrEOF); }
  Error Write(std::span<const uint8_t> data) override {
    writes.emplace_back(data.begin(), data.end());
    return writes.size() == fail_at ? Error("refused") : Error();
  }
  void SetReadDeadline(TimePoint) override {}
  void SetWriteDeadline(TimePoint) override {}
  Error Close() override { return Error(); }
  std::string LocalAddr() const override { return "unix"; }
  std::string RemoteAddr() const override { return "unix"; }
  std::vector<std::vector<uint8_t>> writes;
  size_t fail_at = 0;
};

TEST(StreamTest, PlainScatteredReadFillsTheFirstPartWithRoom) {
  class OneRead final : public Stream {
   public:
    Result<size_t> Read(std::span<uint8_t> buf) override {
      reads.push_back(buf.size());
      buf[0] = 'x';
      return 1;
    }
    Error Write(std::span<const uint8_t>) override { return Error(); }
    void SetReadDeadline(TimePoint) override {}
    void SetWriteDeadline(TimePoint) override {}
    Error Close() override { return Error(); }
    std::string LocalAddr() const override { return "unix"; }
    std::string RemoteAddr() const override { return "unix"; }
    std::vector<size_t> reads;
  } s;
  uint8_t a[3], b[5];
  std::span<uint8_t> parts[] = {{}, a, b};
  auto n = s.ReadV(parts);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 1u);
  EXPECT_EQ(s.reads, std::vector<size_t>{3});
  EXPECT_EQ(a[0], 'x');
}

TEST(StreamTest, PlainGatheredWriteJoinsSmallParts) {
  std::vector<uint8_t> large(20000, 7);
  std::span<const uint8_t> parts[] = {Bytes("ab"), Bytes("cd"), large, Bytes("e"), {}, Bytes("f")};
  RecordingStream s;
  ASSERT_FALSE(s.WriteV(parts));
  ASSERT_EQ(s.writes.size(), 3u);
  EXPECT_EQ(std::string(s.writes[0].begin(), s.writes[0].end()), "abcd");
  EXPECT_TRUE(s.writes[1] == large);
  EXPECT_EQ(std::string(s.writes[2].begin(), s.writes[2].end()), "ef");

  RecordingStream failing;
  failing.fail_at = 2;
  EXPECT_FALSE(failing.WriteV(parts).message().empty());
  EXPECT_EQ(failing.writes.size(), 2u) << "nothing is written after a failed part";
}

TEST(StreamTest, Addresses) {
  Pair p = MakePair();
  EXPECT_EQ(p.a->LocalAddr(), "unix");
  EXPECT_EQ(p.a->RemoteAddr(), "unix");

  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  int client_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(connect(client_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  int server_fd = accept(listener, nullptr, nullptr);
  close(listener);
  ASSERT_GE(server_fd, 0);
  auto client = FdStream::New(util::UniqueFd(client_fd));
  auto server = FdStream::New(util::UniqueFd(server_fd));
  ASSERT_TRUE(client && server);
  std::string port = std::to_string(ntohs(addr.sin_port));
  EXPECT_EQ((*server)->LocalAddr(), "127.0.0.1:" + port);
  EXPECT_EQ((*client)->RemoteAddr(), "127.0.0.1:" + port);
  EXPECT_EQ((*server)->RemoteAddr(), (*client)->LocalAddr());
  EXPECT_TRUE((*client)->LocalAddr().starts_with("127.0.0.1:"));
}

}  // namespace
}  // namespace qm
