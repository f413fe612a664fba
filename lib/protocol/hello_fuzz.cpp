// The peer's side of a hello exchange as arbitrary bytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "protocol/hello.h"

namespace {

// Plays the fuzz input as the peer's bytes and discards what we write. It borrows data, which must
// outlive the stream.
class InputStream : public qm::Stream {
 public:
  InputStream(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  qm::Result<size_t> Read(std::span<uint8_t> out) override {
    if (out.empty()) return 0;
    // The end must be an error: ReadFull would loop forever on reads of zero bytes.
    if (pos_ == size_) return qm::Unexpected(qm::ErrEOF);
    size_t n = std::min(out.size(), size_ - pos_);
    std::memcpy(out.data(), data_ + pos_, n);
    pos_ += n;
    return n;
  }
  qm::Error Write(std::span<const uint8_t>) override { return qm::Error(); }
  void SetReadDeadline(TimePoint) override {}
  void SetWriteDeadline(TimePoint) override {}
  qm::Error Close() override { return qm::Error(); }
  std::string LocalAddr() const override { return "fuzz"; }
  std::string RemoteAddr() const override { return "fuzz"; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qm::protocol;
  InputStream stream(data, size);
  HelloResult peer;
  (void)ExchangeHello(stream, CurrentHello(Hello{"fuzz", "qm", "v0"}), peer);

  // The same input goes straight to the XDR decoder, so that it is exercised without the input
  // having to start with the right magic and length.
  Version13HelloMessage old;
  if (!old.UnmarshalXDR(std::span<const uint8_t>(data, size))) {
    if (old.DeviceName.size() > 64 || old.ClientName.size() > 64 || old.ClientVersion.size() > 64)
      std::abort();
    // Decoder and encoder share one text limit, so whatever was accepted must encode again.
    if (!old.MarshalXDR()) std::abort();
  }
  return 0;
}
