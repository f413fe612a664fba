// Block requests between whole models: one device fetching another's file through
// requestGlobal, and a peer that floods requests without reading the answers.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "model/sync_testing.h"
#include "sha256/sha256.h"
#include "testing/wait.h"

namespace qm::model {
namespace {

using namespace synctest;
using ::qm::testing::Eventually;

const DeviceID kHolder = DeviceOf(0x31), kAsker = DeviceOf(0x32), kFlooder = DeviceOf(0x33);
constexpr int64_t kTenMiB = 10 << 20;

// The holder's send-receive folder holds "ten.bin"; the asker's folder is send-only, so the
// only blocks that travel are the ones the test asks for.
struct Pair {
  Pair()
      : holder(kHolder, kAsker, "holder", {}, {}, {kFlooder}),
        asker(kAsker, kHolder, "asker",
              [](config::FolderConfiguration& f) { f.Type = config::FolderTypeReadOnly; }) {
    content = Pattern(kTenMiB, 10);
    holder.Write("ten.bin", content);
    if (holder.Scan()) throw std::runtime_error("scan");
    link = Join(holder, asker);
  }
  // The holder's record of ten.bin as the asker got it in the holder's index.
  std::optional<FileInfo> Announced() {
    std::optional<FileInfo> out;
    Eventually([&] {
      out = asker.m->CurrentGlobalFile("default", "ten.bin");
      return out.has_value();
    });
    return out;
  }
  // Asks the holder for every block of f and checks each against its hash.
  ::testing::AssertionResult FetchAll(const FileInfo& f) {
    std::string got;
    for (const auto& b : f.Blocks) {
      auto r = asker.m->requestGlobal(kHolder, "default", "ten.bin", b.Offset, b.Size, b.Hash,
                                      false);
      if (!r) return ::testing::AssertionFailure() << "offset " << b.Offset << ": " << r.Err.message();
      const auto sum = sha256::Sum256(r.Data);
      if (!std::equal(sum.begin(), sum.end(), b.Hash.begin(), b.Hash.end())) {
        return ::testing::AssertionFailure() << "offset " << b.Offset << ": hash mismatch";
      }
      got.append(r.Data.begin(), r.Data.end());
    }
    if (got != content) return ::testing::AssertionFailure() << "content differs";
    return ::testing::AssertionSuccess();
  }

  SyncNode holder, asker;
  std::string content;
  SyncLink link;
};

TEST(BlockExchange, RequestGlobalFetchesEveryBlockOfALargeFile) {
  Pair p;
  auto f = p.Announced();
  ASSERT_TRUE(f.has_value());
  ASSERT_EQ(f->Size, kTenMiB);
  ASSERT_EQ(f->Blocks.size(), 80u);
  EXPECT_TRUE(p.FetchAll(*f));
  EXPECT_EQ(p.holder.receiver->Requests(), 80);

  // The holder's refusals come back unchanged: a range past the end, an unknown name.
  auto past = p.asker.m->requestGlobal(kHolder, "default", "ten.bin", kTenMiB - 10, 20, {}, false);
  EXPECT_TRUE(past.Err.Is(protocol::ErrGeneric)) << past.Err.message();
  auto none = p.asker.m->requestGlobal(kHolder, "default", "nope", 0, 10, {}, false);
  EXPECT_TRUE(none.Err.Is(protocol::ErrNoSuchFile)) << none.Err.message();
}

// One frame as the block exchange protocol puts it on the wire: the header's length (two bytes,
// big-endian), the header, the message's length (four bytes, big-endian) and the message.
template <typename M>
std::vector<uint8_t> Frame(protocol::MessageType type, const M& msg) {
  protocol::Header h;
  h.Type = type;
  const std::vector<uint8_t> head = h.Marshal().value(), body = msg.Marshal().value();
  std::vector<uint8_t> out;
  out.push_back(static_cast<uint8_t>(head.size() >> 8));
  out.push_back(static_cast<uint8_t>(head.size()));
  out.insert(out.end(), head.begin(), head.end());
  for (int shift = 24; shift >= 0; shift -= 8) {
    out.push_back(static_cast<uint8_t>(body.size() >> shift));
  }
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

TEST(BlockExchange, AFloodingPeerIsDisconnectedWhileAnotherIsServed) {
  Pair p;
  auto f = p.Announced();
  ASSERT_TRUE(f.has_value());

  // The flooder speaks the protocol by hand: its cluster configuration, then requests for
  // whole blocks as fast as the socket takes them, and it never reads.
  auto streams = SocketPair();
  ASSERT_TRUE(streams.has_value());
  std::shared_ptr<Stream> served = std::move(streams->first), raw = std::move(streams->second);
  Admit(p.holder, served, "flooder", kFlooder);
  ASSERT_TRUE(p.holder.m->ConnectedTo(kFlooder));
  const size_t mark = p.holder.events.Mark();

  std::atomic<int> sent{0};
  std::jthread flooder([&] {
    if (raw->Write(Frame(protocol::messageTypeClusterConfig, protocol::ClusterConfig{}))) return;
    for (int32_t id = 0; id < 10000; id++) {
      protocol::Request r;
      r.ID = id;
      r.Folder = "default";
      r.Name = "ten.bin";
      r.Offset = (id % 80) * int64_t{131072};
      r.Size = 131072;
      if (raw->Write(Frame(protocol::messageTypeRequest, r))) return;  // disconnected
      sent++;
    }
  });
  // Meanwhile, and afterwards, the asker's requests are answered.
  std::atomic<bool> flooding{true};
  std::atomic<int> rounds{0};
  std::jthread asking([&] {
    while (flooding) {
      if (!p.FetchAll(*f)) return;
      rounds++;
    }
  });

  ASSERT_TRUE(Eventually([&] { return !p.holder.m->ConnectedTo(kFlooder); },
                         std::chrono::seconds(60)));
  bool reasonSeen = false;
  for (const auto& d : p.holder.events.Of(events::DeviceDisconnected, mark)) {
    if (d["id"] == kFlooder.String()) {
      EXPECT_EQ(d["error"], "too many outstanding requests");
      reasonSeen = true;
    }
  }
  EXPECT_TRUE(reasonSeen);
  (void)raw->Close();  // ends a write the holder no longer reads
  flooder.join();
  // The limits hold long before the flood is over: 256 MiB of block requests is 2048.
  EXPECT_LT(sent.load(), 10000);
  flooding = false;
  asking.join();
  EXPECT_TRUE(p.FetchAll(*f));
  EXPECT_GT(rounds.load(), 0);
  EXPECT_TRUE(p.holder.m->ConnectedTo(kAsker));
}

}  // namespace
}  // namespace qm::model
