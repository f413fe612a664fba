/*
 * Computes SHA-256 through one of two interchangeable implementations behind Hash and decides at
 * run time which one the process uses. New and Sum256 read the atomic g_selected and pass it to
 * the detail functions, which build or run the matching implementation. SelectAlgo measures
 * through MeasureOnce, lets Choose decide, and stores the full result in g_choice and the winner
 * in g_selected. Report prints from g_choice, so it has measured rates to show only after
 * SelectAlgo has run.
 */
#include "sha256/sha256.h"

#include <openssl/evp.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "logger/logger.h"
#include "rand/rand.h"
#include "util/format.h"

namespace qm::sha256 {

namespace {

// The portable implementation (FIPS 180-4), used before the choice and whenever the
// accelerated code must not run.
class StandardHash final : public Hash {
 public:
  StandardHash() { Reset(); }

  // Tops up a partly filled block first, then compresses whole blocks straight from the input,
  // then keeps the rest. With 60 bytes buffered and 100 written, 4 complete the pending block, 64
  // are compressed in place and 32 stay in buf_.
  void Write(std::span<const uint8_t> data) override {
    const uint8_t* p = data.data();
    size_t n = data.size();
    len_ += n;
    if (buffered_ > 0) {
      size_t take = std::min(n, kBlockSize - buffered_);
      std::memcpy(buf_ + buffered_, p, take);
      buffered_ += take;
      p += take;
      n -= take;
      // Still short of a block, so the input is used up and nothing can be compressed yet.
      if (buffered_ < kBlockSize) return;
      Blocks(h_, buf_, 1);
      buffered_ = 0;
    }
    if (size_t whole = n / kBlockSize; whole > 0) {
      Blocks(h_, p, whole);
      p += whole * kBlockSize;
      n -= whole * kBlockSize;
    }
    if (n > 0) {
      // Copying to the start of buf_ is right because buffered_ is 0 whenever input remains here.
      std::memcpy(buf_, p, n);
      buffered_ = n;
    }
  }

  void Sum(std::vector<uint8_t>& out) const override {
    Digest d = Sum();
    out.insert(out.end(), d.begin(), d.end());
  }

  // Pads and compresses copies of the state and the buffered bytes, so the caller can go on
  // writing afterwards. With 55 bytes buffered, the 0x80 marker lands at index 55 and the length
  // fills 56 to 63 of one block; with 56, the length moves to 120 to 127 of a second block.
  Digest Sum() const override {
    uint32_t h[8];
    std::memcpy(h, h_, sizeof(h));
    uint8_t tail[2 * kBlockSize] = {};
    std::memcpy(tail, buf_, buffered_);
    tail[buffered_] = 0x80;
    // The 64-bit length in bits ends the last block; 56 bytes is the most that fits before it.
    size_t total = buffered_ < 56 ? kBlockSize : 2 * kBlockSize;
    uint64_t bits = len_ * 8;
    // Stores the length big-endian, lowest byte last: for "abc" the 24 bits put 0x18 in tail[63]
    // and zeros before it.
    for (int i = 0; i < 8; i++) tail[total - 1 - i] = static_cast<uint8_t>(bits >> (8 * i));
    Blocks(h, tail, total / kBlockSize);
    Digest d;
    for (int i = 0; i < 8; i++) {
      d[4 * i] = static_cast<uint8_t>(h[i] >> 24);
      d[4 * i + 1] = static_cast<uint8_t>(h[i] >> 16);
      d[4 * i + 2] = static_cast<uint8_t>(h[i] >> 8);
      d[4 * i + 3] = static_cast<uint8_t>(h[i]);
    }
    return d;
  }

  // Leaves old bytes in buf_; with buffered_ at 0 they are not read again. The constructor relies
  // on this to give h_ its first value.
  void Reset() override {
    static constexpr uint32_t kInit[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                          0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    std::memcpy(h_, kInit, sizeof(h_));
    len_ = 0;
    buffered_ = 0;
  }

 private:
  static constexpr uint32_t kK[64] = {
      0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4,
      0xab1c5ed5, 0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe,
      0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f,
      0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7,
      0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc,
      0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85, 0xa2bfe8a1, 0xa81a664b,
      0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116,
      0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
      0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7,
      0xc67178f2};

  // n must stay between 1 and 31, since a shift by 32 would be undefined; the callers use 2 to 25.
  static uint32_t Rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

  // Works on the state passed in rather than on h_, which lets Sum finish on its own copy. p must
  // have count * 64 readable bytes.
  static void Blocks(uint32_t h[8], const uint8_t* p, size_t count) {
    uint32_t w[64];
    for (; count > 0; count--, p += kBlockSize) {
      for (int i = 0; i < 16; i++) {
        // Words are read big-endian byte by byte, so host byte order and alignment of p don't
        // matter. Widening before the shift keeps a high byte out of the sign bit of an int.
        w[i] = (uint32_t{p[4 * i]} << 24) | (uint32_t{p[4 * i + 1]} << 16) |
               (uint32_t{p[4 * i + 2]} << 8) | uint32_t{p[4 * i + 3]};
      }
      for (int i = 16; i < 64; i++) {
        uint32_t s0 = Rotr(w[i - 15], 7) ^ Rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        uint32_t s1 = Rotr(w[i - 2], 17) ^ Rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
      }
      uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], hh = h[7];
      for (int i = 0; i < 64; i++) {
        uint32_t s1 = Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25);
        uint32_t ch = (e & f) ^ (~e & g);
        uint32_t t1 = hh + s1 + ch + kK[i] + w[i];
        uint32_t s0 = Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22);
        uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
        uint32_t t2 = s0 + maj;
        hh = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
      }
      // Adding the rounds' result to the earlier state chains the blocks, so they must be
      // compressed in input order.
      h[0] += a;
      h[1] += b;
      h[2] += c;
      h[3] += d;
      h[4] += e;
      h[5] += f;
      h[6] += g;
      h[7] += hh;
    }
  }

  uint32_t h_[8];
  // Bytes written since the last Reset, including those still in buf_.
  uint64_t len_ = 0;
  uint8_t buf_[kBlockSize];
  // Between calls this is 0 to 63, because a full block is compressed at once; only that many
  // bytes of buf_ have meaning.
  size_t buffered_ = 0;
};

// Owns one EVP context. Copying is disabled because two objects would free the same context.
class OpenSSLHash final : public Hash {
 public:
  OpenSSLHash() : ctx_(EVP_MD_CTX_new()) {
    if (ctx_ == nullptr) throw std::bad_alloc();
    Reset();
  }
  ~OpenSSLHash() override { EVP_MD_CTX_free(ctx_); }
  OpenSSLHash(const OpenSSLHash&) = delete;
  OpenSSLHash& operator=(const OpenSSLHash&) = delete;

  void Write(std::span<const uint8_t> data) override {
    EVP_DigestUpdate(ctx_, data.data(), data.size());
  }
  void Sum(std::vector<uint8_t>& out) const override {
    Digest d = Sum();
    out.insert(out.end(), d.begin(), d.end());
  }
  // Finalizing ends a context's use for further updates, so it is done on a temporary copy and
  // ctx_ stays open for more writes.
  Digest Sum() const override {
    Digest d{};
    EVP_MD_CTX* copy = EVP_MD_CTX_new();
    if (copy == nullptr) throw std::bad_alloc();
    EVP_MD_CTX_copy_ex(copy, ctx_);
    unsigned int len = 0;
    EVP_DigestFinal_ex(copy, d.data(), &len);
    EVP_MD_CTX_free(copy);
    return d;
  }
  void Reset() override { EVP_DigestInit_ex(ctx_, Md(), nullptr); }

 private:
  // Fetched once: an implicit fetch on every init costs a lookup.
  static const EVP_MD* Md() {
    // The static is initialized once even with concurrent callers, and the fetched digest is kept
    // for the life of the process. If the fetch yields null, EVP_sha256() is used instead.
    static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return md != nullptr ? md : EVP_sha256();
  }
  EVP_MD_CTX* ctx_;
};

// Set by SelectAlgo on the start-up thread before hashing tasks start.
std::atomic<detail::Impl> g_selected{detail::Impl::kStandard};
// Plain data, unlike g_selected: Report must not run at the same time as SelectAlgo.
detail::Choice g_choice;

const logger::Logger& Log() {
  static const logger::Logger l =
      logger::DefaultLogger().NewFacility("sha256", "SHA256 hashing package");
  return l;
}
// The facility is registered at program start; its switch stays off until set at run time.
[[maybe_unused]] const logger::Logger& kLog = Log();

std::string_view Name(detail::Impl impl) {
  return impl == detail::Impl::kOpenSSL ? kOpenSSLName : kStandardName;
}

}  // namespace

namespace detail {

std::unique_ptr<Hash> NewImpl(Impl impl) {
  if (impl == Impl::kOpenSSL) return std::make_unique<OpenSSLHash>();
  return std::make_unique<StandardHash>();
}

Digest SumImpl(Impl impl, std::span<const uint8_t> data) {
  if (impl == Impl::kOpenSSL) {
    Digest d{};
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), d.data(), &len, EVP_sha256(), nullptr);
    return d;
  }
  StandardHash h;
  h.Write(data);
  return h.Sum();
}

double TruncateRate(double rate) { return std::trunc(rate * 100) / 100; }

// A zero or negative time gives 0 instead of a division by zero. 3 MiB in 2 seconds gives 1.5.
double Rate(uint64_t bytes, std::chrono::nanoseconds elapsed) {
  double secs = std::chrono::duration<double>(elapsed).count();
  if (secs <= 0) return 0;
  return TruncateRate(static_cast<double>(bytes) / secs / 1048576.0);
}

// The buffer is filled before the clock starts, and its 102400 bytes are exactly 1600 blocks, so
// the standard code never has to buffer. The last write may run past d, which is why the rate uses
// the time really elapsed.
double MeasureOnce(Impl impl, std::chrono::nanoseconds d) {
  auto h = NewImpl(impl);
  std::vector<uint8_t> buf(102400);
  rand::Read(buf);
  uint64_t bytes = 0;
  auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < d) {
    h->Write(buf);
    bytes += buf.size();
  }
  (void)h->Sum();
  return Rate(bytes, std::chrono::steady_clock::now() - start);
}

// Needs no global state, so a test can pass its own measure. The forced standard case spends its
// 450 ms in one run, as long as the three 150 ms runs it gets otherwise.
Choice Choose(std::string_view qmhashing, const Measure& measure) {
  using std::chrono::milliseconds;
  Choice c;
  if (!qmhashing.empty() && qmhashing != kOpenSSLName) {
    c.standard_rate = measure(Impl::kStandard, milliseconds(450));
    return c;
  }
  // Alternating the two spreads a passing slowdown over both, and keeping the maximum drops the
  // slowed runs.
  for (int pass = 0; pass < 3; pass++) {
    c.standard_rate = std::max(c.standard_rate, measure(Impl::kStandard, milliseconds(150)));
    c.openssl_rate = std::max(c.openssl_rate, measure(Impl::kOpenSSL, milliseconds(150)));
  }
  // The strict comparison leaves a tie with the standard implementation, the default of Choice.
  if (qmhashing == kOpenSSLName || c.standard_rate < c.openssl_rate) c.selected = Impl::kOpenSSL;
  return c;
}

// The decimals are picked before rounding, so 9.97 prints as "10.0 MB/s" and not as "10 MB/s".
std::string FormatRate(double rate) {
  int decimals = rate < 1 ? 2 : (rate < 10 ? 1 : 0);
  return Sprintf("%.*f MB/s", decimals, rate);
}

// An implementation that was not measured still appears, as "0.00 MB/s".
std::string ReportLine(const Choice& c) {
  bool openssl = c.selected == Impl::kOpenSSL;
  double selected_rate = openssl ? c.openssl_rate : c.standard_rate;
  double other_rate = openssl ? c.standard_rate : c.openssl_rate;
  Impl other = openssl ? Impl::kStandard : Impl::kOpenSSL;
  return Sprintf("Single thread hash performance is %s using %s (%s using %s).",
                 FormatRate(selected_rate), Name(c.selected), FormatRate(other_rate), Name(other));
}

}  // namespace detail

// Relaxed order is enough because the value stands alone and guards no other data. A hash already
// created keeps its implementation if the choice changes later.
std::unique_ptr<Hash> New() { return detail::NewImpl(g_selected.load(std::memory_order_relaxed)); }

Digest Sum256(std::span<const uint8_t> data) {
  return detail::SumImpl(g_selected.load(std::memory_order_relaxed), data);
}

void SelectAlgo() {
  const char* env = std::getenv("QMHASHING");
  // An unset variable is treated like an empty one, which means measure both and compare.
  g_choice = detail::Choose(env ? env : "", &detail::MeasureOnce);
  g_selected.store(g_choice.selected);
}

void Report() { Log().Infof("%s", detail::ReportLine(g_choice)); }

std::string_view SelectedImpl() { return Name(g_selected.load(std::memory_order_relaxed)); }

}  // namespace qm::sha256
