// links: qm_model qm_testing
//
// A full index of 100,000 records of 8 blocks each, sent by the index sender over a real
// protocol connection on a socketpair and stored by the receiving side's file set. Both
// sides run in this process, so peak_rss_MB covers sender and receiver together.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <condition_variable>
#include <mutex>

#include "db/instance.h"
#include "db/set.h"
#include "model/indexsender.h"
#include "protocol/connection.h"
#include "testing/tempdir.h"
#include "util/format.h"
#include "util/stream.h"

namespace {

using namespace qm;

// Must stay a multiple of 1000: the fill below stores only full batches, so a remainder would
// never reach the sender's set and the wait for this many records would not end.
constexpr int kRecords = 100000;

// Stores what arrives, as the model's index receipt does.
class storingReceiver final : public protocol::Model {
 public:
  explicit storingReceiver(std::shared_ptr<db::FileSet> fs) : fs_(std::move(fs)) {}
  void Closed(protocol::Connection&, Error) override {}
  void ClusterConfig(protocol::DeviceID, protocol::ClusterConfig) override {}
  void DownloadProgress(protocol::DeviceID, std::string,
                        std::vector<protocol::FileDownloadProgressUpdate>) override {}
  // A full index replaces what the set holds for the device, while the update below adds to it.
  // Counting comes after the store call, so a waiter that sees the total knows those calls have
  // returned.
  void Index(protocol::DeviceID d, std::string, std::vector<protocol::FileInfo> files) override {
    (void)fs_->Replace(d, files);
    add(files.size());
  }
  void IndexUpdate(protocol::DeviceID d, std::string, std::vector<protocol::FileInfo> files) override {
    (void)fs_->Update(d, files);
    add(files.size());
  }
  Error Request(protocol::DeviceID, std::string, std::string, int64_t, std::span<const uint8_t>,
                bool, std::span<uint8_t>) override {
    return protocol::ErrNoSuchFile;
  }
  // Counts records, not messages, so it doesn't matter how the sender splits the index. The total
  // is never reset, so each iteration needs a fresh receiver.
  void waitFor(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return got_ >= n; });
  }

 private:
  void add(size_t n) {
    std::lock_guard lock(mu_);
    got_ += n;
    cv_.notify_all();
  }
  std::shared_ptr<db::FileSet> fs_;
  std::mutex mu_;
  std::condition_variable cv_;
  size_t got_ = 0;
};

void BM_FullIndexOverSocketpair(benchmark::State& state) {
  qm::testing::TempDir home("qmindexbench");
  auto senderDB = db::Open(home.Join("sender"));
  auto receiverDB = db::Open(home.Join("receiver"));
  if (!senderDB || !receiverDB) return state.SkipWithError("db");
  auto local = db::NewFileSet("default", *senderDB);
  {
    std::vector<protocol::FileInfo> batch;
    for (int i = 0; i < kRecords; i++) {
      protocol::FileInfo f;
      // Spreads the files over 1000 directories of 100 each: i = 1234 gives dir234/file001234.
      f.Name = Sprintf("dir%03d/file%06d", i % 1000, i);
      f.Size = 8 * protocol::kBlockSize;
      f.Version = protocol::Vector{}.Update(protocol::ShortID(1));
      for (int b = 0; b < 8; b++) {
        std::vector<uint8_t> hash(32);
        // Cheap, repeatable bytes that wrap at 256: i = 9, b = 1, k = 0 gives 286, stored as 30.
        // Files whose numbers differ by 256 get the same hashes.
        for (int k = 0; k < 32; k++) hash[k] = static_cast<uint8_t>(i * 31 + b * 7 + k);
        f.Blocks.push_back({.Offset = int64_t{b} * protocol::kBlockSize,
                            .Size = protocol::kBlockSize, .Hash = hash});
      }
      batch.push_back(std::move(f));
      if (batch.size() == 1000) {
        (void)local->Update(protocol::LocalDeviceID, batch);
        batch.clear();
      }
    }
  }
  const protocol::DeviceID a(std::array<uint8_t, 32>{1}), b(std::array<uint8_t, 32>{2});
  int round = 0;
  for (auto _ : state) {
    // A new folder name each round, so the receiver starts with an empty set although the database
    // is shared between rounds.
    auto remote = db::NewFileSet(Sprintf("default%d", round++), *receiverDB);
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
      return state.SkipWithError("socketpair");
    }
    // Each end owns its descriptor, and its reader and writer share the one stream.
    std::shared_ptr<Stream> sa = std::move(*FdStream::New(util::UniqueFd(fds[0])));
    std::shared_ptr<Stream> sb = std::move(*FdStream::New(util::UniqueFd(fds[1])));
    // The sending end needs a model too, but no index is sent back to it, so its set is only read.
    auto quiet = std::make_shared<storingReceiver>(local);
    auto storing = std::make_shared<storingReceiver>(remote);
    auto toB = protocol::NewConnection(b, std::make_shared<protocol::StreamReader>(sa),
                                       std::make_shared<protocol::StreamWriter>(sa), quiet, "a-b",
                                       protocol::CompressMetadata);
    auto toA = protocol::NewConnection(a, std::make_shared<protocol::StreamReader>(sb),
                                       std::make_shared<protocol::StreamWriter>(sb), storing,
                                       "b-a", protocol::CompressMetadata);
    toB->Start();
    toA->Start();
    toB->ClusterConfig({});
    toA->ClusterConfig({});
    model::indexPass pass = model::sendIndexTo(0, *toB, "default", *local, home.path());
    if (pass.err) return state.SkipWithError(pass.err.message().c_str());
    // The sender can finish while records are still in the socket or being stored; without this
    // wait the round would miss part of the receiver's work.
    storing->waitFor(kRecords);
    (void)sa->Close();
    (void)sb->Close();
    toB->Wait();
    toA->Wait();
  }
  // With UseRealTime this divides by wall time. Processor time of this thread alone would leave
  // out the work done while it sleeps in waitFor.
  state.counters["records_per_s"] =
      benchmark::Counter(double(kRecords) * state.iterations(), benchmark::Counter::kIsRate);
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  // Linux reports ru_maxrss in KiB, so 512000 becomes 500. It is the peak of the whole process,
  // filling the sender's database included.
  state.counters["peak_rss_MB"] = double(ru.ru_maxrss) / 1024;
}
BENCHMARK(BM_FullIndexOverSocketpair)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
