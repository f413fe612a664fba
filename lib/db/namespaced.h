// Small typed values kept under a key prefix of the index database. The values are
// non-essential: reads report absence for any failure, writes drop their errors.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "db/instance.h"

namespace qm::db {

// A point in time together with its zone (UTC, the local zone or a fixed offset), so that a
// time stored in one zone reads back in it. Seconds run from the Unix epoch; the zero time is
// 0001-01-01 00:00:00 UTC.
struct Time {
  enum class Zone : uint8_t { UTC, Local, Fixed };
  static constexpr int64_t kZeroUnixSeconds = -62135596800;

  int64_t unix_seconds = kZeroUnixSeconds;
  int32_t nanos = 0;  // 0 to 999999999
  Zone zone = Zone::UTC;
  int32_t fixed_offset_seconds = 0;  // east of UTC, for Zone::Fixed

  // The clock's current time in the local zone.
  static Time Now();
  static Time FromTimePoint(std::chrono::system_clock::time_point t, Zone zone = Zone::Local);
  static Time Unix(int64_t seconds, int32_t nanos, Zone zone = Zone::Local);

  bool IsZero() const { return unix_seconds == kZeroUnixSeconds && nanos == 0; }
  // The zone's offset east of UTC at this instant, in seconds.
  int32_t OffsetSeconds() const;
  Time In(Zone z) const;
  std::chrono::system_clock::time_point TimePoint() const;
  // RFC 3339 with nanoseconds, trailing zeros of the fraction dropped, "Z" for UTC:
  // "2024-01-02T15:04:05.5+01:00", "0001-01-01T00:00:00Z".
  std::string String() const;
  // The same instant (zones aside).
  bool Equal(const Time& o) const { return unix_seconds == o.unix_seconds && nanos == o.nanos; }
  friend bool operator==(const Time&, const Time&) = default;
};

// The 15-byte stored form of a time; empty when the zone offset is not whole minutes.
std::string EncodeTime(const Time& t);
std::optional<Time> DecodeTime(std::string_view b);

class NamespacedKV {
 public:
  NamespacedKV(std::shared_ptr<Instance> db, std::string prefix);

  void PutInt64(std::string_view key, int64_t value);
  std::optional<int64_t> Int64(std::string_view key) const;
  void PutTime(std::string_view key, const Time& value);
  std::optional<Time> GetTime(std::string_view key) const;
  void PutString(std::string_view key, std::string_view value);
  std::optional<std::string> String(std::string_view key) const;
  void PutBytes(std::string_view key, std::string_view value);
  std::optional<std::string> Bytes(std::string_view key) const;
  void PutBool(std::string_view key, bool value);
  std::optional<bool> Bool(std::string_view key) const;
  // Deletes the key; a missing key is no error.
  void Delete(std::string_view key);
  // Deletes every key that begins with the prefix, byte-wise: a namespace whose prefix
  // begins with this one's goes too.
  void Reset();

  const std::string& prefix() const { return prefix_; }

 private:
  std::string Key(std::string_view key) const;
  void Put(std::string_view key, std::string_view value);
  std::optional<std::string> Get(std::string_view key) const;

  std::shared_ptr<internal::Store> db_;
  std::string prefix_;
};

std::shared_ptr<NamespacedKV> NewNamespacedKV(std::shared_ptr<Instance> db,
                                              std::string_view prefix);

}  // namespace qm::db
