/*
 * Updates, merges and orders lists of counters keyed by ID. Update and Merge share in-place
 * helpers, run on a copy for an lvalue and on the object's own list for an rvalue. Compare walks
 * two lists in step, and the three predicates read its result. The walks rely on ascending IDs
 * without duplicates, an order the insertions keep.
 */
#include "protocol/vector.h"

#include "protocol/proto_codec.h"

namespace qm::protocol {

namespace {

void UpdateInPlace(std::vector<Counter>& counters, ShortID id) {
  for (size_t i = 0; i < counters.size(); i++) {
    if (counters[i].ID == id) {
      counters[i].Value++;  // no overflow check: a counter never gets near 2^64
      return;
    }
    // The first larger ID marks the insertion point: adding 3 to IDs 1 and 5 puts it before 5.
    if (counters[i].ID > id) {
      counters.insert(counters.begin() + static_cast<ptrdiff_t>(i), Counter{id, 1});
      return;
    }
  }
  counters.push_back(Counter{id, 1});
}

void MergeInPlace(std::vector<Counter>& a, const std::vector<Counter>& b) {
  size_t ai = 0;
  size_t bi = 0;
  while (bi < b.size()) {
    if (ai == a.size()) {
      a.insert(a.end(), b.begin() + static_cast<ptrdiff_t>(bi), b.end());
      return;
    }
    if (a[ai].ID > b[bi].ID) {
      // The inserted entry now sits at a[ai], so the equality test below matches and moves both
      // indexes on. Merging {2:3, 4:5} into {1:2, 4:1} gives {1:2, 2:3, 4:5}.
      a.insert(a.begin() + static_cast<ptrdiff_t>(ai), b[bi]);
    }
    if (a[ai].ID == b[bi].ID) {
      if (b[bi].Value > a[ai].Value) a[ai].Value = b[bi].Value;
      bi++;
    }
    ai++;
  }
}

}  // namespace

Vector Vector::Update(ShortID id) const& {
  Vector v = *this;
  UpdateInPlace(v.Counters, id);
  return v;
}

Vector Vector::Update(ShortID id) && {
  UpdateInPlace(Counters, id);
  return std::move(*this);
}

Vector Vector::Merge(const Vector& other) const& {
  Vector v = *this;
  MergeInPlace(v.Counters, other.Counters);
  return v;
}

Vector Vector::Merge(const Vector& other) && {
  MergeInPlace(Counters, other.Counters);
  return std::move(*this);
}

Ordering Vector::Compare(const Vector& other) const {
  const auto& a = Counters;
  const auto& b = other.Counters;
  size_t ai = 0;
  size_t bi = 0;
  Ordering result = OrderingEqual;
  while (ai < a.size() || bi < b.size()) {
    const bool a_missing = ai >= a.size();
    const bool b_missing = bi >= b.size();
    // Qualified because plain Counter names the method inside Vector.
    const protocol::Counter ac = a_missing ? protocol::Counter{} : a[ai];
    const protocol::Counter bc = b_missing ? protocol::Counter{} : b[bi];

    if (ac.ID == bc.ID) {
      if (ac.Value > bc.Value) {
        if (result == OrderingLesser) return OrderingConcurrentLesser;
        result = OrderingGreater;
      } else if (ac.Value < bc.Value) {
        // The first difference picks which concurrent result is returned: {1:2} against {1:1, 2:1}
        // is greater at ID 1, then lesser at ID 2, giving OrderingConcurrentGreater.
        if (result == OrderingGreater) return OrderingConcurrentGreater;
        result = OrderingLesser;
      }
    } else if ((!a_missing && ac.ID < bc.ID) || b_missing) {
      // The counter exists only in a.
      if (ac.Value != 0) {
        if (result == OrderingLesser) return OrderingConcurrentLesser;
        result = OrderingGreater;
      }
    } else if (bc.Value != 0) {
      // The counter exists only in b.
      if (result == OrderingGreater) return OrderingConcurrentGreater;
      result = OrderingLesser;
    }

    // The lower ID advances alone and equal IDs advance together; the missing flags keep an
    // exhausted side's placeholder ID from holding the other back.
    const bool advance_a = !a_missing && (ac.ID <= bc.ID || b_missing);
    const bool advance_b = !b_missing && (bc.ID <= ac.ID || a_missing);
    if (advance_a) ai++;
    if (advance_b) bi++;
  }
  return result;
}

// False for concurrent vectors too, so a false result does not imply that this one is greater.
bool Vector::LesserEqual(const Vector& other) const {
  Ordering o = Compare(other);
  return o == OrderingEqual || o == OrderingLesser;
}

bool Vector::GreaterEqual(const Vector& other) const {
  Ordering o = Compare(other);
  return o == OrderingEqual || o == OrderingGreater;
}

bool Vector::Concurrent(const Vector& other) const {
  Ordering o = Compare(other);
  return o == OrderingConcurrentLesser || o == OrderingConcurrentGreater;
}

uint64_t Vector::Counter(ShortID id) const {
  for (const auto& c : Counters) {
    if (c.ID == id) return c.Value;
  }
  // An absent ID reads as zero, just as Compare treats it.
  return 0;
}

QM_PROTO_DEFINE_CODEC(Counter)
QM_PROTO_DEFINE_CODEC(Vector)
std::string Counter::String() const { return codec::Text(*this); }
std::string Vector::String() const { return codec::Text(*this); }

}  // namespace qm::protocol
