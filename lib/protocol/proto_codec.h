// The visitors that turn a message's field list into its size, encoding, decoding and text
// form. Included by the package's sources only.
#pragma once

#include <concepts>
#include <cstring>
#include <string>
#include <type_traits>
#include <vector>

#include "protocol/deviceid.h"
#include "protocol/messages.h"
#include "protocol/proto.h"
#include "util/format.h"

namespace qm::protocol::codec {

template <typename T>
concept Message = requires {
  T::kSchemaName;
};

template <typename T>
concept Scalar = std::is_integral_v<T> || std::is_enum_v<T> || std::is_same_v<T, ShortID> ||
    std::is_same_v<T, IndexID>;

constexpr int kVarint = 0;
constexpr int kFixed64 = 1;
constexpr int kLengthDelimited = 2;
constexpr int kStartGroup = 3;
constexpr int kEndGroup = 4;
constexpr int kFixed32 = 5;

constexpr size_t KeySize(int num) { return sovBep(static_cast<uint64_t>(num) << 3); }

// The varint that carries a scalar: bool as 1, signed 32-bit values and enumerations
// sign-extended to 64 bits, unsigned values zero-extended.
template <Scalar T>
constexpr uint64_t WireValue(T v) {
  if constexpr (std::is_same_v<T, bool>) {
    return v ? 1 : 0;
  } else if constexpr (std::is_same_v<T, ShortID> || std::is_same_v<T, IndexID>) {
    return v.value;
  } else if constexpr (std::is_enum_v<T>) {
    return static_cast<uint64_t>(static_cast<int64_t>(static_cast<std::underlying_type_t<T>>(v)));
  } else if constexpr (std::is_signed_v<T>) {
    return static_cast<uint64_t>(static_cast<int64_t>(v));
  } else {
    return static_cast<uint64_t>(v);
  }
}

template <Message M>
size_t Size(const M& m);

// Messages without embedded messages: their size is cheaper to add up again than to record.
template <typename M>
inline constexpr bool kLeaf = false;
template <>
inline constexpr bool kLeaf<BlockInfo> = true;
template <>
inline constexpr bool kLeaf<Counter> = true;

// Adds up the encoded size. With a cache, the size of every embedded message is also recorded,
// in the order the writer meets them, so that writing needs no second size pass per level.
struct SizeVisitor {
  size_t n = 0;
  std::vector<size_t>* cache = nullptr;

  template <Message M>
  size_t Inner(const M& m) {
    if (kLeaf<M> || cache == nullptr) return Size(m);
    const size_t slot = cache->size();
    cache->push_back(0);
    SizeVisitor inner{0, cache};
    M::Fields(m, inner);
    (*cache)[slot] = inner.n;
    return inner.n;
  }

  template <Scalar T>
  void operator()(int num, const char*, const char*, const T& v) {
    if (WireValue(v) != 0) n += KeySize(num) + sovBep(WireValue(v));
  }
  void Delimited(int num, size_t len) { n += KeySize(num) + sovBep(len) + len; }
  void operator()(int num, const char*, const char*, const std::string& s) {
    if (!s.empty()) Delimited(num, s.size());
  }
  void operator()(int num, const char*, const char*, const std::vector<uint8_t>& b) {
    if (!b.empty()) Delimited(num, b.size());
  }
  void operator()(int num, const char*, const char*, const DeviceID& id) {
    Delimited(num, id.ProtoSize());
  }
  template <Message M>
  void operator()(int num, const char*, const char*, const M& m) {
    Delimited(num, Inner(m));
  }
  template <Message M>
  void operator()(int num, const char*, const char*, const std::vector<M>& list) {
    for (const M& m : list) Delimited(num, Inner(m));
  }
  void operator()(int num, const char*, const char*, const std::vector<std::string>& list) {
    for (const auto& s : list) Delimited(num, s.size());
  }
  void operator()(int num, const char*, const char*, const std::vector<int32_t>& list) {
    for (int32_t v : list) n += KeySize(num) + sovBep(WireValue(v));
  }
};

template <Message M>
size_t Size(const M& m) {
  SizeVisitor v;
  M::Fields(m, v);
  return v.n;
}

// Writes forward into [p, end). Checked, a field that does not fit sets overflow and nothing
// more is written; unchecked (when the message was just sized and the room is known to
// suffice), the bounds are not tested again.
template <bool kChecked>
struct BasicWriteVisitor {
  uint8_t* p;
  uint8_t* end;
  bool overflow = false;
  const size_t* sizes = nullptr;  // embedded message sizes from SizeVisitor's cache, in order

  [[gnu::always_inline]] bool Room(size_t need) {
    if constexpr (!kChecked) return true;
    if (overflow || static_cast<size_t>(end - p) < need) {
      overflow = true;
      return false;
    }
    return true;
  }
  [[gnu::always_inline]] void Varint(uint64_t v) {
    while (v >= 0x80) {
      *p++ = static_cast<uint8_t>(v) | 0x80;
      v >>= 7;
    }
    *p++ = static_cast<uint8_t>(v);
  }
  [[gnu::always_inline]] void Key(int num, int wire_type) {
    Varint(static_cast<uint64_t>(num) << 3 | wire_type);
  }
  void Delimited(int num, const void* data, size_t len) {
    if (!Room(KeySize(num) + sovBep(len) + len)) return;
    Key(num, kLengthDelimited);
    Varint(len);
    if (len == 32) {
      std::memcpy(p, data, 32);  // a hash: copied inline
    } else if (len > 0) {
      std::memcpy(p, data, len);
    }
    p += len;
  }

  template <Scalar T>
  [[gnu::always_inline]] void operator()(int num, const char*, const char*, const T& v) {
    const uint64_t w = WireValue(v);
    if (w == 0) return;
    // A key and a varint never take more than KeySize + 10 bytes; measure exactly only near
    // the end of the buffer.
    if (kChecked && (overflow || static_cast<size_t>(end - p) < KeySize(num) + 10)) {
      if (!Room(KeySize(num) + sovBep(w))) return;
    }
    Key(num, kVarint);
    Varint(w);
  }
  void operator()(int num, const char*, const char*, const std::string& s) {
    if (!s.empty()) Delimited(num, s.data(), s.size());
  }
  void operator()(int num, const char*, const char*, const std::vector<uint8_t>& b) {
    if (!b.empty()) Delimited(num, b.data(), b.size());
  }
  void operator()(int num, const char*, const char*, const DeviceID& id) {
    Delimited(num, id.bytes().data(), id.bytes().size());
  }
  template <Message M>
  void Embedded(int num, const M& m) {
    const size_t len = !kLeaf<M> && sizes != nullptr ? *sizes++ : Size(m);
    if (!Room(KeySize(num) + sovBep(len) + len)) return;
    Key(num, kLengthDelimited);
    Varint(len);
    M::Fields(m, *this);
  }
  template <Message M>
  void operator()(int num, const char*, const char*, const M& m) {
    Embedded(num, m);
  }
  template <Message M>
  void operator()(int num, const char*, const char*, const std::vector<M>& list) {
    for (const M& m : list) Embedded(num, m);
  }
  void operator()(int num, const char*, const char*, const std::vector<std::string>& list) {
    for (const auto& s : list) Delimited(num, s.data(), s.size());
  }
  void operator()(int num, const char* schema, const char* record,
                  const std::vector<int32_t>& list) {
    for (int32_t v : list) {
      uint64_t w = WireValue(v);
      if (!Room(KeySize(num) + sovBep(w))) return;
      Key(num, kVarint);
      Varint(w);
    }
    (void)schema;
    (void)record;
  }
};
using WriteVisitor = BasicWriteVisitor<true>;

// Reads a varint at data[pos]: at most 10 bytes, bits beyond the 64th dropped.
[[gnu::noinline]] inline Error ReadLongVarint(const uint8_t* data, size_t len, size_t& pos,
                                              uint64_t& out) {
  uint64_t v = 0;
  for (unsigned shift = 0;; shift += 7) {
    if (shift >= 70) return ErrIntOverflowBep;
    if (pos >= len) return ErrUnexpectedEOF;
    uint8_t b = data[pos++];
    v |= static_cast<uint64_t>(b & 0x7F) << shift;
    if (b < 0x80) break;
  }
  out = v;
  return Error();
}

[[gnu::always_inline]] inline Error ReadVarint(const uint8_t* data, size_t len, size_t& pos,
                                               uint64_t& out) {
  // Most keys and many values take one byte.
  if (pos < len && data[pos] < 0x80) {
    out = data[pos++];
    return Error();
  }
  return ReadLongVarint(data, len, pos, out);
}

template <Message M>
Error Decode(M& m, const uint8_t* data, size_t len, DecodeAllowance& budget);

// Decodes the one field whose key was just read; the field list is walked until the field's
// number matches. budget is what the decoding of the whole top-level message may still
// allocate for list elements.
struct DecodeVisitor {
  const uint8_t* data;
  size_t len;
  size_t& pos;
  int32_t field;
  int wire_type;
  DecodeAllowance& budget;
  bool matched = false;
  Error err;

  template <typename T>
  [[gnu::always_inline]] bool Charge() {
    if (!budget.Charge(static_cast<int64_t>(sizeof(T)))) [[unlikely]] {
      err = ErrDecodeBudget;
      return false;
    }
    return true;
  }

  [[gnu::always_inline]] bool Match(int num, int want, const char* record) {
    if (num != field) return false;
    matched = true;
    if (wire_type != want) [[unlikely]] {
      WrongWireType(record);
      return false;
    }
    return true;
  }
  [[gnu::noinline]] void WrongWireType(const char* record) {
    err = Errorf("proto: wrong wireType = %d for field %s", wire_type, record);
  }
  // The span of a length-delimited field, with the position moved past it.
  bool Span(const uint8_t*& start, size_t& n) {
    uint64_t l = 0;
    if ((err = ReadVarint(data, len, pos, l))) return false;
    if (l >= (uint64_t{1} << 31)) {
      err = ErrInvalidLengthBep;
      return false;
    }
    if (l > len - pos) {
      err = ErrUnexpectedEOF;
      return false;
    }
    start = data + pos;
    n = static_cast<size_t>(l);
    pos += n;
    return true;
  }
  bool VarintValue(uint64_t& v) { return !(err = ReadVarint(data, len, pos, v)); }

  template <Scalar T>
  void operator()(int num, const char*, const char* record, T& out) {
    if (!Match(num, kVarint, record)) return;
    uint64_t v = 0;
    if (!VarintValue(v)) return;
    if constexpr (std::is_same_v<T, bool>) {
      out = static_cast<uint32_t>(v) != 0;
    } else if constexpr (std::is_same_v<T, ShortID> || std::is_same_v<T, IndexID>) {
      out = T(v);
    } else if constexpr (std::is_enum_v<T>) {
      out = static_cast<T>(static_cast<int32_t>(static_cast<uint32_t>(v)));
    } else if constexpr (sizeof(T) == 4) {
      out = static_cast<T>(static_cast<uint32_t>(v));
    } else {
      out = static_cast<T>(v);
    }
  }
  void operator()(int num, const char*, const char* record, std::string& s) {
    const uint8_t* start = nullptr;
    size_t n = 0;
    if (Match(num, kLengthDelimited, record) && Span(start, n)) {
      s.assign(reinterpret_cast<const char*>(start), n);
    }
  }
  void operator()(int num, const char*, const char* record, std::vector<uint8_t>& b) {
    const uint8_t* start = nullptr;
    size_t n = 0;
    if (Match(num, kLengthDelimited, record) && Span(start, n)) b.assign(start, start + n);
  }
  void operator()(int num, const char*, const char* record, DeviceID& id) {
    const uint8_t* start = nullptr;
    size_t n = 0;
    if (Match(num, kLengthDelimited, record) && Span(start, n)) {
      err = id.Unmarshal(std::span<const uint8_t>(start, n));
    }
  }
  template <Message M>
  void operator()(int num, const char*, const char* record, M& m) {
    const uint8_t* start = nullptr;
    size_t n = 0;
    if (Match(num, kLengthDelimited, record) && Span(start, n)) err = Decode(m, start, n, budget);
  }
  template <Message M>
  void operator()(int num, const char*, const char* record, std::vector<M>& list) {
    const uint8_t* start = nullptr;
    size_t n = 0;
    if (Match(num, kLengthDelimited, record) && Span(start, n) && Charge<M>()) {
      list.emplace_back();
      err = Decode(list.back(), start, n, budget);
    }
  }
  void operator()(int num, const char*, const char* record, std::vector<std::string>& list) {
    const uint8_t* start = nullptr;
    size_t n = 0;
    if (Match(num, kLengthDelimited, record) && Span(start, n) && Charge<std::string>()) {
      list.emplace_back(reinterpret_cast<const char*>(start), n);
    }
  }
  void operator()(int num, const char*, const char* record, std::vector<int32_t>& list) {
    uint64_t v = 0;
    if (Match(num, kVarint, record) && VarintValue(v) && Charge<int32_t>()) {
      list.push_back(static_cast<int32_t>(static_cast<uint32_t>(v)));
    }
  }
};

template <Message M>
Error Decode(M& m, const uint8_t* data, size_t len, DecodeAllowance& budget) {
  size_t pos = 0;
  while (pos < len) {
    const size_t field_start = pos;
    uint64_t key = 0;
    if (Error err = ReadVarint(data, len, pos, key)) return err;
    const int wire_type = static_cast<int>(key & 7);
    const auto field = static_cast<int32_t>(static_cast<uint32_t>(key >> 3));
    if (wire_type == kEndGroup) {
      return Errorf("proto: %s: wiretype end group for non-group", M::kSchemaName);
    }
    if (field <= 0) {
      return Errorf("proto: %s: illegal tag %d (wire type %d)", M::kSchemaName, field, wire_type);
    }
    DecodeVisitor v{data, len, pos, field, wire_type, budget, false, Error()};
    M::Fields(m, v);
    if (v.err) return v.err;
    if (!v.matched) {
      // Unknown fields are skipped and dropped.
      auto skipped = skipBep(std::span<const uint8_t>(data + field_start, len - field_start));
      if (!skipped) return skipped.error();
      if (*skipped > len - field_start) return ErrUnexpectedEOF;
      pos = field_start + *skipped;
    }
  }
  return Error();
}

// The compact debugging text: "name:value" for every field that is set, nested messages in
// angle brackets.
struct TextVisitor {
  std::string out;

  void Add(const char* schema, std::string_view value) {
    if (!out.empty()) out += ' ';
    out += schema;
    out += ':';
    out += value;
  }
  template <Scalar T>
  void operator()(int, const char* schema, const char*, const T& v) {
    if (WireValue(v) == 0) return;
    if constexpr (std::is_same_v<T, bool>) {
      Add(schema, "true");
    } else if constexpr (std::is_enum_v<T>) {
      Add(schema, String(v));
    } else if constexpr (std::is_same_v<T, ShortID> || std::is_same_v<T, IndexID>) {
      Add(schema, std::to_string(v.value));
    } else {
      Add(schema, std::to_string(v));
    }
  }
  void operator()(int, const char* schema, const char*, const std::string& s) {
    if (!s.empty()) Add(schema, Quote(s));
  }
  void operator()(int, const char* schema, const char*, const std::vector<uint8_t>& b) {
    if (!b.empty())
      Add(schema, Quote(std::string_view(reinterpret_cast<const char*>(b.data()), b.size())));
  }
  void operator()(int, const char* schema, const char*, const DeviceID& id) {
    Add(schema, Quote(id.String()));
  }
  template <Message M>
  void operator()(int, const char* schema, const char*, const M& m) {
    TextVisitor inner;
    M::Fields(m, inner);
    Add(schema, "<" + inner.out + ">");
  }
  template <Message M>
  void operator()(int num, const char* schema, const char* record, const std::vector<M>& list) {
    for (const M& m : list) (*this)(num, schema, record, m);
  }
  void operator()(int, const char* schema, const char*, const std::vector<std::string>& list) {
    for (const auto& s : list) Add(schema, Quote(s));
  }
  void operator()(int, const char* schema, const char*, const std::vector<int32_t>& list) {
    for (int32_t v : list) Add(schema, std::to_string(v));
  }
};

template <Message M>
std::string Text(const M& m) {
  TextVisitor v;
  M::Fields(m, v);
  return v.out;
}

// The sizes of one encoding's embedded messages; kept per thread so that encoding allocates
// nothing but its output once warm.
inline std::vector<size_t>& SizeCache() {
  thread_local std::vector<size_t> cache;
  cache.clear();
  return cache;
}

inline void TrimSizeCache(std::vector<size_t>& cache) {
  if (cache.capacity() > (size_t{1} << 20)) std::vector<size_t>().swap(cache);
}

// The encoded size of m, with the sizes of its embedded messages recorded in cache (emptied
// first) for WriteSized.
template <Message M>
size_t SizeOnce(const M& m, std::vector<size_t>& cache) {
  cache.clear();
  SizeVisitor sizer{0, &cache};
  M::Fields(m, sizer);
  return sizer.n;
}

// Writes m, sized by SizeOnce into cache, at p, which has room for n bytes; returns the bytes
// written (n unless m changed in between).
template <Message M>
size_t WriteSized(const M& m, uint8_t* p, size_t n, const std::vector<size_t>& cache) {
  BasicWriteVisitor<false> w{p, p + n, false, cache.data()};
  M::Fields(m, w);
  return w.overflow ? n + 1 : static_cast<size_t>(w.p - p);
}

template <Message M>
Result<size_t> MarshalTo(const M& m, std::span<uint8_t> buf) {
  std::vector<size_t>& cache = SizeCache();
  SizeVisitor sizer{0, &cache};
  M::Fields(m, sizer);
  if (buf.size() < sizer.n) return Unexpected(Error("destination too short"));
  // Just sized: the room is known to suffice.
  BasicWriteVisitor<false> w{buf.data(), buf.data() + buf.size(), false, cache.data()};
  M::Fields(m, w);
  TrimSizeCache(cache);
  if (w.overflow) return Unexpected(Error("destination too short"));
  return static_cast<size_t>(w.p - buf.data());
}

template <Message M>
Result<std::vector<uint8_t>> Marshal(const M& m) {
  std::vector<size_t>& cache = SizeCache();
  SizeVisitor sizer{0, &cache};
  M::Fields(m, sizer);
  std::vector<uint8_t> buf(sizer.n);
  BasicWriteVisitor<false> w{buf.data(), buf.data() + buf.size(), false, cache.data()};
  M::Fields(m, w);
  TrimSizeCache(cache);
  if (w.overflow) return Unexpected(Error("destination too short"));
  return buf;
}

}  // namespace qm::protocol::codec

// Defines the encoding operations of a message type declared with QM_PROTO_MESSAGE.
#define QM_PROTO_DEFINE_CODEC(Type)                                                    \
  size_t Type::ProtoSize() const { return ::qm::protocol::codec::Size(*this); }        \
  ::qm::Result<size_t> Type::MarshalTo(std::span<uint8_t> buf) const {                 \
    return ::qm::protocol::codec::MarshalTo(*this, buf);                               \
  }                                                                                    \
  ::qm::Result<std::vector<uint8_t>> Type::Marshal() const {                           \
    return ::qm::protocol::codec::Marshal(*this);                                      \
  }                                                                                    \
  ::qm::Error Type::Unmarshal(std::span<const uint8_t> data) {                         \
    ::qm::protocol::DecodeAllowance budget(::qm::protocol::DecodeBudget(data.size())); \
    return ::qm::protocol::codec::Decode(*this, data.data(), data.size(), budget);     \
  }                                                                                    \
  ::qm::Error Type::Unmarshal(std::span<const uint8_t> data,                           \
                              ::qm::protocol::DecodeAllowance& budget) {               \
    return ::qm::protocol::codec::Decode(*this, data.data(), data.size(), budget);     \
  }
