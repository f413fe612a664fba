// A protocol connection for tests that answers requests with a set result and records what it
// was asked and sent.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "protocol/connection.h"

namespace qm::model::testing {

// Everything but DownloadProgress and Request is inert: index and cluster messages are accepted
// and dropped, and the connection never reports itself closed. One mutex covers both recording
// methods, so they may be called from several threads.
class FakeProtocolConnection final : public protocol::Connection {
 public:
  struct Sent {
    std::string folder;
    std::vector<protocol::FileDownloadProgressUpdate> updates;
  };

  explicit FakeProtocolConnection(protocol::DeviceID id) : id_(id) {}

  bool Closed() const override { return false; }
  void ClusterConfig(protocol::ClusterConfig) override {}
  void DownloadProgress(std::string folder,
                        std::vector<protocol::FileDownloadProgressUpdate> updates) override {
    std::lock_guard lock(mu_);
    sent_.push_back({std::move(folder), std::move(updates)});
  }
  protocol::DeviceID ID() const override { return id_; }
  Error Index(std::string, std::vector<protocol::FileInfo>) override { return {}; }
  Error IndexUpdate(std::string, std::vector<protocol::FileInfo>) override { return {}; }
  std::string Name() const override { return "fake"; }
  protocol::RequestResult Request(std::string folder, std::string name, int64_t offset, int size,
                                  std::vector<uint8_t> hash, bool fromTemporary) override {
    std::lock_guard lock(mu_);
    // Joining the fields lets a test compare a whole request with one string: folder "d", name
    // "f", offset 0, size 128, a 32-byte hash and no temporary give "d|f|0|128|32|f". Only the
    // hash's length is kept, and the next request overwrites the string.
    asked = folder + "|" + name + "|" + std::to_string(offset) + "|" + std::to_string(size) +
            "|" + std::to_string(hash.size()) + "|" + (fromTemporary ? "t" : "f");
    return answer;
  }
  void Start() override {}
  protocol::Statistics Statistics() const override { return {}; }
  void Wait() override {}

  // The DownloadProgress messages sent since the last call.
  std::vector<Sent> TakeSent() {
    std::lock_guard lock(mu_);
    // Swapping in an empty list under the lock hands over and clears in one step, so no message is
    // lost or returned twice.
    return std::exchange(sent_, {});
  }

  // Tests use these two fields without the mutex, so set the answer before a request can start and
  // read asked after it has returned.
  std::string asked;
  protocol::RequestResult answer;

 private:
  const protocol::DeviceID id_;
  std::mutex mu_;
  std::vector<Sent> sent_;
};

}  // namespace qm::model::testing
