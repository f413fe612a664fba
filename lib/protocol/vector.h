// Version vectors: per-device change counters that order the versions of a file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/deviceid.h"
#include "protocol/proto.h"

namespace qm::protocol {

// The result of Vector::Compare: the receiver relative to the other vector. The numbers are
// what callers compare against.
enum Ordering : int {
  OrderingEqual = 0,
  OrderingGreater = 1,
  OrderingLesser = 2,
  OrderingConcurrentLesser = 3,   // concurrent; the first differing counter was lower
  OrderingConcurrentGreater = 4,  // concurrent; the first differing counter was higher
};

struct Counter {
  ShortID ID{};
  uint64_t Value = 0;

  QM_PROTO_MESSAGE(Counter)
  template <typename M, typename V>
  static void Fields(M& m, V& v) {
    v(1, "id", "ID", m.ID);
    v(2, "value", "Value", m.Value);
  }
};

// Counters sorted by ID in ascending unsigned order, at most one per ID; a missing counter
// counts as 0. Vectors decoded from the wire or the database keep the order they were
// encoded in and are never normalised; operations on such vectors give meaningless results
// but stay within bounds.
struct Vector {
  std::vector<::qm::protocol::Counter> Counters{};

  // The vector with id's counter incremented, inserted at its sorted place with value 1 when
  // missing. The rvalue forms reuse the receiver's storage.
  Vector Update(ShortID id) const&;
  Vector Update(ShortID id) &&;
  // The counter-wise maximum of both vectors.
  Vector Merge(const Vector& other) const&;
  Vector Merge(const Vector& other) &&;
  Vector Copy() const { return *this; }

  Ordering Compare(const Vector& other) const;
  bool Equal(const Vector& other) const { return Compare(other) == OrderingEqual; }
  bool LesserEqual(const Vector& other) const;
  bool GreaterEqual(const Vector& other) const;
  bool Concurrent(const Vector& other) const;
  // id's value, 0 when the vector has no counter for it.
  uint64_t Counter(ShortID id) const;

  QM_PROTO_MESSAGE(Vector)
  template <typename M, typename V>
  static void Fields(M& m, V& v) {
    v(1, "counters", "Counters", m.Counters);
  }
};

}  // namespace qm::protocol
