// Arbitrary bytes fed to the frame reader, as a peer could send them: every frame must either
// fail cleanly or decode to a message that survives being written and read back unchanged.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "protocol/internal/frames.h"
#include "util/errors.h"

namespace {

using qm::protocol::internal::Message;

class SpanReader final : public qm::protocol::Reader {
 public:
  explicit SpanReader(std::span<const uint8_t> data) : data_(data) {}
  qm::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (data_.empty()) return qm::Unexpected(qm::ErrEOF);
    // Short reads, so that frames are also put together from pieces.
    size_t n = std::min({buf.size(), data_.size(), size_t{4096}});
    std::memcpy(buf.data(), data_.data(), n);
    data_ = data_.subspan(n);
    return n;
  }

 private:
  std::span<const uint8_t> data_;
};

class VectorWriter final : public qm::protocol::Writer {
 public:
  qm::Error Write(std::span<const uint8_t> data) override {
    out.insert(out.end(), data.begin(), data.end());
    return qm::Error();
  }
  std::vector<uint8_t> out;
};

void RoundTrip(const Message& msg) {
  for (auto c : {qm::protocol::CompressNever, qm::protocol::CompressAlways}) {
    VectorWriter w;
    if (qm::protocol::internal::writeMessage(w, msg, c)) std::abort();
    SpanReader r(w.out);
    auto back = qm::protocol::internal::readMessage(r);
    if (!back || !(*back == msg)) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  SpanReader r(std::span<const uint8_t>(data, size));
  for (int frames = 0; frames < 64; frames++) {
    auto msg = qm::protocol::internal::readMessage(r);
    if (!msg) {
      if (msg.error().SameAs(qm::protocol::internal::errUnknownMessage)) continue;
      break;
    }
    RoundTrip(*msg);
  }
  return 0;
}
