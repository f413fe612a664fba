/*
 * Keeps small typed values in a LevelDB-backed store by encoding each one as bytes under a key
 * that starts with the namespace's prefix. Most typed writers encode and hand over to Put, and the
 * typed readers fetch through Get and turn bytes they can't decode into nullopt. Times have their
 * own 15-byte form: a leading 1, big-endian seconds from year 1, nanoseconds, and a zone offset in
 * minutes. Reset works on the store directly, deleting in batches, and unlike the single-key
 * writes it acts on a failed status.
 */
#include "db/namespaced.h"

#include <leveldb/write_batch.h>

#include <ctime>

#include "db/internal/failure.h"
#include "db/internal/store.h"
#include "db/internal/transactions.h"
#include "db/internal/util.h"
#include "util/format.h"
#include "util/panic.h"

namespace qm::db {
using namespace internal;  // the package's own internals
namespace {

constexpr int64_t kSecondsToUnix = 62135596800;  // from 0001-01-01 to 1970-01-01

// The offset is looked up for the given instant because daylight saving can change it during the
// year. An instant that localtime_r can't convert counts as offset 0.
int32_t LocalOffsetAt(int64_t unix_seconds) {
  std::time_t t = std::time_t(unix_seconds);
  std::tm tm{};
  if (localtime_r(&t, &tm) == nullptr) return 0;
  return int32_t(tm.tm_gmtoff);
}

// Rounds towards negative infinity, where plain C++ division truncates towards zero. FloorDiv(-1,
// 86400) is -1, so with a positive divisor the remainder a - q * b never goes negative, which
// times before 1970 rely on.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

Time Time::Now() { return FromTimePoint(std::chrono::system_clock::now()); }

Time Time::FromTimePoint(std::chrono::system_clock::time_point t, Zone zone) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = FloorDiv(ns, 1000000000);
  return Unix(secs, int32_t(ns - secs * 1000000000), zone);
}

// Carries whole seconds out of nanos so that it ends up in 0 to 999999999: seconds 5 with nanos -1
// becomes 4 and 999999999. For Zone::Fixed the offset stays 0 until the caller sets it.
Time Time::Unix(int64_t seconds, int32_t nanos, Zone zone) {
  Time t;
  t.unix_seconds = seconds + FloorDiv(nanos, 1000000000);
  t.nanos = int32_t(nanos - FloorDiv(nanos, 1000000000) * 1000000000);
  t.zone = zone;
  return t;
}

int32_t Time::OffsetSeconds() const {
  switch (zone) {
    case Zone::UTC:
      return 0;
    case Zone::Local:
      return LocalOffsetAt(unix_seconds);
    case Zone::Fixed:
      return fixed_offset_seconds;
  }
  return 0;
}

Time Time::In(Zone z) const {
  Time t = *this;
  t.zone = z;
  // The defaulted == compares this field too, so a leftover offset would make equal times differ.
  t.fixed_offset_seconds = 0;
  return t;
}

std::chrono::system_clock::time_point Time::TimePoint() const {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(unix_seconds) + std::chrono::nanoseconds(nanos)));
}

std::string Time::String() const {
  int32_t offset = OffsetSeconds();
  // Shifting by the offset first lets the calendar arithmetic below run as if in UTC.
  int64_t local = unix_seconds + offset;
  int64_t days = FloorDiv(local, 86400);
  int64_t rem = local - days * 86400;
  std::chrono::year_month_day ymd{std::chrono::sys_days(std::chrono::days(days))};
  std::string out =
      Sprintf("%04d-%02d-%02dT%02d:%02d:%02d", int(ymd.year()), unsigned(ymd.month()),
              unsigned(ymd.day()), int(rem / 3600), int(rem / 60 % 60), int(rem % 60));
  if (nanos != 0) {
    // Padding to nine digits keeps leading zeros, so 5000000 gives "005". As nanos isn't 0, the
    // stripping stops at a nonzero digit.
    std::string frac = Sprintf("%09d", nanos);
    while (frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  if (zone == Zone::UTC || offset == 0) return out + "Z";
  int32_t abs = offset < 0 ? -offset : offset;
  return out + Sprintf("%c%02d:%02d", offset < 0 ? '-' : '+', abs / 3600, abs / 60 % 60);
}

std::string EncodeTime(const Time& t) {
  // -1 marks UTC, which keeps it distinct from a local or fixed zone whose offset is 0.
  int16_t offset_min = -1;
  if (t.zone != Time::Zone::UTC) {
    int32_t offset = t.OffsetSeconds();
    if (offset % 60 != 0) return {};
    offset_min = int16_t(offset / 60);
  }
  std::string b(15, '\0');
  b[0] = 1;
  PutUint64(b.data() + 1, uint64_t(t.unix_seconds + kSecondsToUnix));
  PutUint32(b.data() + 9, uint32_t(t.nanos));
  b[13] = char(uint16_t(offset_min) >> 8);
  b[14] = char(uint16_t(offset_min));
  return b;
}

std::optional<Time> DecodeTime(std::string_view b) {
  if (b.size() != 15 || b[0] != 1) return std::nullopt;
  Time t;
  t.unix_seconds = int64_t(GetUint64(b.data() + 1)) - kSecondsToUnix;
  t.nanos = int32_t(GetUint32(b.data() + 9));
  // A stored value above the int32_t range turns negative in the cast, hence the lower bound.
  if (t.nanos < 0 || t.nanos > 999999999) return std::nullopt;
  auto offset_min = int16_t(uint16_t(uint8_t(b[13])) << 8 | uint8_t(b[14]));
  if (offset_min == -1) {
    t.zone = Time::Zone::UTC;
  } else if (int32_t(offset_min) * 60 == LocalOffsetAt(t.unix_seconds)) {
    // The bytes hold an offset but no zone kind, so a Fixed time whose offset equals the local one
    // at that instant comes back as Local.
    t.zone = Time::Zone::Local;
  } else {
    t.zone = Time::Zone::Fixed;
    t.fixed_offset_seconds = int32_t(offset_min) * 60;
  }
  return t;
}

NamespacedKV::NamespacedKV(std::shared_ptr<Instance> db, std::string prefix)
    : db_(Of(db)), prefix_(std::move(prefix)) {}

std::shared_ptr<NamespacedKV> NewNamespacedKV(std::shared_ptr<Instance> db,
                                              std::string_view prefix) {
  return std::make_shared<NamespacedKV>(std::move(db), std::string(prefix));
}

// Joins without a separator: prefix "a" with key "bc" names the same entry as prefix "ab" with key
// "c".
std::string NamespacedKV::Key(std::string_view key) const {
  std::string full;
  full.reserve(prefix_.size() + key.size());
  full.append(prefix_).append(key);
  return full;
}

void NamespacedKV::Put(std::string_view key, std::string_view value) {
  (void)db_->store()->Put(leveldb::WriteOptions(), Key(key),
                          leveldb::Slice(value.data(), value.size()));
}

std::optional<std::string> NamespacedKV::Get(std::string_view key) const {
  std::string value;
  // A missing key and a failed read look the same to the caller.
  if (!db_->Get(Key(key), &value).ok()) return std::nullopt;
  return value;
}

void NamespacedKV::PutInt64(std::string_view key, int64_t value) {
  std::string b(8, '\0');
  PutUint64(b.data(), uint64_t(value));
  Put(key, b);
}

std::optional<int64_t> NamespacedKV::Int64(std::string_view key) const {
  auto v = Get(key);
  // Longer values are accepted, and only their first eight bytes count.
  if (!v || v->size() < 8) return std::nullopt;
  return int64_t(GetUint64(v->data()));
}

// A time that EncodeTime can't represent is still written, as an empty value that replaces the old
// one and reads back as absent.
void NamespacedKV::PutTime(std::string_view key, const Time& value) { Put(key, EncodeTime(value)); }

std::optional<Time> NamespacedKV::GetTime(std::string_view key) const {
  auto v = Get(key);
  if (!v) return std::nullopt;
  return DecodeTime(*v);
}

void NamespacedKV::PutString(std::string_view key, std::string_view value) { Put(key, value); }

std::optional<std::string> NamespacedKV::String(std::string_view key) const { return Get(key); }

void NamespacedKV::PutBytes(std::string_view key, std::string_view value) { Put(key, value); }

std::optional<std::string> NamespacedKV::Bytes(std::string_view key) const { return Get(key); }

void NamespacedKV::PutBool(std::string_view key, bool value) {
  // True is the zero byte.
  Put(key, std::string(1, value ? '\x00' : '\x01'));
}

std::optional<bool> NamespacedKV::Bool(std::string_view key) const {
  auto v = Get(key);
  if (!v || v->empty()) return std::nullopt;
  // Any nonzero first byte reads as false, and later bytes are ignored.
  return (*v)[0] == 0;
}

void NamespacedKV::Delete(std::string_view key) {
  (void)db_->store()->Delete(leveldb::WriteOptions(), Key(key));
}

void NamespacedKV::Reset() {
  leveldb::WriteBatch batch;
  int ops = 0;
  auto write = [&] {
    leveldb::Status s = db_->store()->Write(leveldb::WriteOptions(), &batch);
    if (!s.ok()) internal::Fail(s);
    // The batch is reused, so without this the next write would repeat the earlier deletes.
    batch.Clear();
    ops = 0;
  };
  PrefixIterator it(db_->store(), nullptr, prefix_);
  for (; it.Valid(); it.Next()) {
    batch.Delete(leveldb::Slice(it.key().data(), it.key().size()));
    // Writes at the 65th delete, which bounds the batch size. The namespace is therefore not
    // cleared atomically: a failure midway can leave earlier batches deleted.
    if (++ops > 64) write();
  }
  // Writes the remainder; an empty namespace causes no write at all.
  if (ops > 0) write();
}

}  // namespace qm::db
