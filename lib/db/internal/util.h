// Helpers shared by the files of the db package.
#pragma once

#include <leveldb/slice.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "logger/logger.h"
#include "protocol/vector.h"

namespace qm::db::internal {

// The package's logging facility "db".
const logger::Logger& l();

// A version vector in the debug form "{[{5 2} {7 1}]}" (printed with %v).
struct vectorForm {
  const protocol::Vector& v;
  std::string String() const;
};

inline std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline std::string_view AsView(const leveldb::Slice& s) { return {s.data(), s.size()}; }

inline void PutUint32(char* p, uint32_t v) {
  p[0] = char(v >> 24);
  p[1] = char(v >> 16);
  p[2] = char(v >> 8);
  p[3] = char(v);
}
inline uint32_t GetUint32(const char* p) {
  auto b = reinterpret_cast<const uint8_t*>(p);
  return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | uint32_t(b[3]);
}
inline void PutUint64(char* p, uint64_t v) {
  PutUint32(p, uint32_t(v >> 32));
  PutUint32(p + 4, uint32_t(v));
}
inline uint64_t GetUint64(const char* p) { return uint64_t(GetUint32(p)) << 32 | GetUint32(p + 4); }

}  // namespace qm::db::internal
