// Arbitrary bytes as everything a peer sends on a connection: whatever arrives (frames in any
// state, requests of any size, hostile names, a truncated tail), the connection ends exactly
// once through Closed, and all of its threads end.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>

#include "protocol/connection.h"
#include "protocol/nativenames.h"
#include "util/errors.h"

namespace {

using namespace qm::protocol;

class SpanReader final : public Reader {
 public:
  explicit SpanReader(std::span<const uint8_t> data) : data_(data) {}
  qm::Result<size_t> Read(std::span<uint8_t> buf) override {
    std::lock_guard lock(mu_);
    if (data_.empty()) return qm::Unexpected(qm::ErrEOF);
    size_t n = std::min(buf.size(), data_.size());
    std::memcpy(buf.data(), data_.data(), n);
    data_ = data_.subspan(n);
    return n;
  }

 private:
  std::mutex mu_;
  std::span<const uint8_t> data_;
};

class NullWriter final : public Writer {
 public:
  qm::Error Write(std::span<const uint8_t>) override { return qm::Error(); }
};

struct Outcome {
  std::mutex mu;
  std::condition_variable cv;
  int closed = 0;
  bool model_gone = false;  // the connection dropped its receiver: its threads have ended
};

class FuzzModel final : public Model {
 public:
  explicit FuzzModel(std::shared_ptr<Outcome> o) : o_(std::move(o)) {}
  ~FuzzModel() override {
    std::lock_guard lock(o_->mu);
    o_->model_gone = true;
    o_->cv.notify_all();
  }
  void Closed(Connection& conn, qm::Error) override {
    if (!conn.Closed()) std::abort();
    std::lock_guard lock(o_->mu);
    o_->closed++;
  }
  void ClusterConfig(DeviceID, ::qm::protocol::ClusterConfig) override {}
  void DownloadProgress(DeviceID, std::string, std::vector<FileDownloadProgressUpdate>) override {}
  void Index(DeviceID, std::string, std::vector<FileInfo> files) override { Check(files); }
  void IndexUpdate(DeviceID, std::string, std::vector<FileInfo> files) override { Check(files); }
  qm::Error Request(DeviceID, std::string, std::string name, int64_t, std::span<const uint8_t>,
                    bool, std::span<uint8_t> buf) override {
    if (unsafeReceivedName(name)) std::abort();
    std::memset(buf.data(), 0x5A, buf.size());
    return qm::Error();
  }

 private:
  static void Check(const std::vector<FileInfo>& files) {
    for (const auto& f : files) {
      if (unsafeReceivedName(f.Name)) std::abort();
    }
  }
  std::shared_ptr<Outcome> o_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto outcome = std::make_shared<Outcome>();
  {
    auto conn = NewConnection(DeviceID(), std::make_shared<SpanReader>(std::span(data, size)),
                              std::make_shared<NullWriter>(), std::make_shared<FuzzModel>(outcome),
                              "fuzz", CompressMetadata);
    conn->Start();
    // The reader ends at the end of the input at the latest; the rest follow the close.
    conn->Wait();
    if (!conn->Closed()) std::abort();
  }
  std::unique_lock lock(outcome->mu);
  if (!outcome->model_gone || outcome->closed != 1) std::abort();
  return 0;
}
