// SHA-256 with a run-time choice of implementation.
//
// Two implementations compute the same digests: "standard", a portable one of our own, and
// "openssl", OpenSSL's EVP SHA-256 (which uses SHA-NI or AVX2 where the processor has them).
// New and Sum256 use "standard" until start-up calls SelectAlgo, which measures both and keeps
// the faster one unless QMHASHING says otherwise ("openssl" forces it; any other non-empty
// value keeps "standard" without ever running OpenSSL's code). All hashing goes through New and
// Sum256, never through an implementation directly.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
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
  return Sum256(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

// Chooses the implementation from QMHASHING and a short benchmark (about 900 ms; 450 ms when
// "standard" is forced). Called once by start-up before any hashing task starts.
void SelectAlgo();
// Logs "Single thread hash performance is ... using ... (... using ...)." at info level.
void Report();
// The name of the implementation in use.
std::string_view SelectedImpl();

inline constexpr std::string_view kStandardName = "standard";
inline constexpr std::string_view kOpenSSLName = "openssl";

// The pieces of the choice, for tests and benchmarks.
namespace detail {
enum class Impl { kStandard, kOpenSSL };
std::unique_ptr<Hash> NewImpl(Impl impl);
Digest SumImpl(Impl impl, std::span<const uint8_t> data);

// Rates in MB/s (2^20 bytes); 0 means not measured.
struct Choice {
  Impl selected = Impl::kStandard;
  double standard_rate = 0;
  double openssl_rate = 0;
};
using Measure = std::function<double(Impl, std::chrono::nanoseconds)>;
// The choice for a QMHASHING value, measuring through measure.
Choice Choose(std::string_view qmhashing, const Measure& measure);
// One measurement: hash 100 KiB buffers for duration d and return the truncated rate.
double MeasureOnce(Impl impl, std::chrono::nanoseconds d);
// bytes / seconds / 2^20, truncated toward zero to two decimals.
double Rate(uint64_t bytes, std::chrono::nanoseconds elapsed);
double TruncateRate(double rate);
// "%.*f MB/s" with 2 decimals below 1, 1 below 10, else 0.
std::string FormatRate(double rate);
std::string ReportLine(const Choice& c);
}  // namespace detail

}  // namespace qm::sha256
