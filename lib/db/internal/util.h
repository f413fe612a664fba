// Helpers shared by the files of the db package.
#pragma once

#include <leveldb/slice.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "logger/logger.h"
#include "osutil/osutil.h"
#include "protocol/vector.h"

namespace qm::db::internal {

// The package's logging facility "db".
const logger::Logger& l();

// A version vector in the debug form "{[{5 2} {7 1}]}" (printed with %v).
struct vectorForm {
  const protocol::Vector& v;
  std::string String() const;
};

// Plain ASCII is its own normal form; most names are, and normalising costs far more than
// looking (a good part of a point read).
inline bool plainASCII(std::string_view name) {
  return std::all_of(name.begin(), name.end(), [](char c) { return (c & 0x80) == 0; });
}

// The stored form of a caller's name.
inline std::string storedName(std::string_view name) {
  return plainASCII(name) ? std::string(name) : osutil::NormalizedFilename(name);
}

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

// Reading stored encodings in place, for the walks that look at a field or two of most
// records and decode only the rest.

// A varint at pos of data; false when it is cut short or longer than ten bytes.
inline bool ScanVarint(std::string_view data, size_t& pos, uint64_t& v) {
  v = 0;
  for (int shift = 0; shift < 64 && pos < data.size(); shift += 7) {
    const auto b = uint8_t(data[pos++]);
    if (shift == 63 && b > 1) return false;
    v |= uint64_t(b & 0x7f) << shift;
    if (b < 0x80) return true;
  }
  return false;
}

// The bytes of a length-delimited field whose tag was just read.
inline bool ScanBytes(std::string_view data, size_t& pos, std::string_view& out) {
  uint64_t n = 0;
  if (!ScanVarint(data, pos, n) || n > data.size() - pos) return false;
  out = data.substr(pos, size_t(n));
  pos += size_t(n);
  return true;
}

// The sequence (field 10) of a stored record, 0 when absent. False when the record is not in
// the plain form the store writes (its fields do not parse, or the sequence is not one
// varint): a decoder must look then.
inline bool ScanSequence(std::string_view record, int64_t& sequence) {
  sequence = 0;
  bool seen = false;
  size_t pos = 0;
  while (pos < record.size()) {
    uint64_t tag = 0;
    if (!ScanVarint(record, pos, tag) || tag >> 3 == 0) return false;
    if (tag >> 3 == 10 && (tag & 7) != 0) return false;
    uint64_t v = 0;
    std::string_view bytes;
    switch (tag & 7) {
      case 0:
        if (!ScanVarint(record, pos, v)) return false;
        if (tag >> 3 == 10) {
          if (seen) return false;
          seen = true;
          sequence = int64_t(v);
        }
        break;
      case 1:
        if (record.size() - pos < 8) return false;
        pos += 8;
        break;
      case 2:
        if (!ScanBytes(record, pos, bytes)) return false;
        break;
      case 5:
        if (record.size() - pos < 4) return false;
        pos += 4;
        break;
      default:
        return false;
    }
  }
  return true;
}

}  // namespace qm::db::internal
