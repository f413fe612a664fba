// SHA-256 with a run-time choice of implementation.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

namespace qm::sha256 {

inline constexpr size_t kSize = 32;
inline constexpr size_t kBlockSize = 64;
using Digest = std::array<uint8_t, kSize>;

// A running hash state. Writes never fail; Sum appends the digest without changing the state.
class Hash {
 public:
  virtual ~Hash() = default;
  virtual void Write(std::span<const uint8_t> data) = 0;
  void Write(std::string_view data) {
    Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
  }
  virtual void Sum(std::vector<uint8_t>& out) const = 0;
  virtual Digest Sum() const = 0;
  virtual void Reset() = 0;
  size_t Size() const { return kSize; }
  size_t BlockSize() const { return kBlockSize; }
};

// A fresh hash state of the implementation chosen at start-up.
std::unique_ptr<Hash> New();

// The digest of data, with the chosen implementation.
Digest Sum256(std::span<const uint8_t> data);
inline Digest Sum256(std::string_view data) {
  return Sum256(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

}  // namespace qm::sha256
