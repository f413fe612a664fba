/*
 * Turns bytes from getrandom into integers and text. Read and Int64 go to the kernel directly; the
 * free Int63 draws from one shared buffered source, Intn redraws and reduces Int63 values, and
 * String picks its characters through Intn.
 */
#include "rand/rand.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "util/panic.h"

namespace qm::rand {

namespace {
SecureSource& DefaultSource() {
  static SecureSource s;
  return s;
}

uint64_t BigEndian(const uint8_t* b) {
  uint64_t v = 0;
  for (int i = 0; i < 8; i++) v = (v << 8) | b[i];
  return v;
}
}  // namespace

void Read(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    // A call may fill less than asked, so done advances by what arrived and the loop asks for the
    // rest.
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      Panic(std::string("randomness failure: ") + std::strerror(errno));
    }
    done += static_cast<size_t>(n);
  }
}

int64_t SecureSource::Int63() {
  uint8_t b[8];
  {
    std::lock_guard lock(mut_);
    for (int i = 0; i < 8; i++) {
      if (pos_ == sizeof(buf_)) {
        // pos_ starts at the buffer's end, so the first draw already comes through here.
        Read(buf_);
        pos_ = 0;
      }
      b[i] = buf_[pos_];
      buf_[pos_++] = 0;  // a value handed out is not kept around
    }
  }
  return static_cast<int64_t>(BigEndian(b) & ~(uint64_t{1} << 63));
}

void SecureSource::Seed(int64_t) { Panic("SecureSource is not seedable"); }

int64_t Int64() {
  uint8_t b[8];
  Read(b);
  return static_cast<int64_t>(BigEndian(b));
}

int64_t Int63() { return DefaultSource().Int63(); }

int64_t Intn(int64_t n) {
  if (n <= 0) Panic("bug: invalid argument to Intn");
  // Values at or above the largest multiple of n below 2^63 are drawn again.
  const uint64_t un = static_cast<uint64_t>(n);
  // For n = 3, 2^63 leaves remainder 2, so limit is 2^63 - 2 and the top two values are redrawn.
  const uint64_t limit = (uint64_t{1} << 63) - ((uint64_t{1} << 63) % un);
  while (true) {
    uint64_t v = static_cast<uint64_t>(Int63());
    if (v < limit) return static_cast<int64_t>(v % un);
  }
}

std::string String(int n) {
  std::string out;
  if (n <= 0) return out;
  out.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; i++) {
    out += kAlphabet[static_cast<size_t>(Intn(static_cast<int64_t>(kAlphabet.size())))];
  }
  return out;
}

}  // namespace qm::rand
