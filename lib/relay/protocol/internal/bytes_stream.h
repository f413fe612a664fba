// A Stream over bytes in memory, for the package's tests and fuzz target: reads come from a
// fixed input (at most chunk bytes per call), writes are recorded one entry per call.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "util/stream.h"

namespace qm::relay::protocol::internal {

class BytesStream final : public Stream {
 public:
  explicit BytesStream(std::vector<uint8_t> input = {}, size_t chunk = SIZE_MAX)
      : input_(std::move(input)), chunk_(chunk) {}

  Result<size_t> Read(std::span<uint8_t> buf) override {
    if (buf.empty()) return size_t{0};
    if (pos_ == input_.size()) return Unexpected(ErrEOF);
    size_t n = std::min({buf.size(), input_.size() - pos_, chunk_});
    std::memcpy(buf.data(), input_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  Error Write(std::span<const uint8_t> data) override {
    writes.emplace_back(data.begin(), data.end());
    return {};
  }
  void SetReadDeadline(TimePoint) override {}
  void SetWriteDeadline(TimePoint) override {}
  Error Close() override { return {}; }
  std::string LocalAddr() const override { return "mem"; }
  std::string RemoteAddr() const override { return "mem"; }

  // How much of the input has been consumed.
  size_t consumed() const { return pos_; }

  std::vector<std::vector<uint8_t>> writes;

 private:
  std::vector<uint8_t> input_;
  size_t chunk_;
  size_t pos_ = 0;
};

}  // namespace qm::relay::protocol::internal
