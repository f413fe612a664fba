/*
 * Checks the version vector operations against small hand-written vectors: incrementing a counter,
 * taking the counter-wise maximum, telling the five orderings apart and looking up one counter.
 * Inputs and expected results are both built from id and value pairs and compared whole. The last
 * test feeds in random lists that break the sorted, unique-ID rule and checks limits on the
 * results instead of exact values.
 */
#include "protocol/vector.h"

#include <gtest/gtest.h>

#include <random>

namespace qm::protocol {
namespace {

// Counters are appended in the order written, with no sorting or merging, so the pairs of a
// well-formed vector must be listed by ascending ID.
Vector V(std::initializer_list<std::pair<uint64_t, uint64_t>> counters) {
  Vector v;
  for (auto [id, value] : counters) v.Counters.push_back({ShortID(id), value});
  return v;
}

TEST(Vector, Update) {
  EXPECT_EQ(Vector{}.Update(9), V({{9, 1}}));
  EXPECT_EQ(V({{5, 1}}).Update(3), V({{3, 1}, {5, 1}}));
  EXPECT_EQ(V({{5, 1}}).Update(5), V({{5, 2}}));
  EXPECT_EQ(V({{5, 1}}).Update(7), V({{5, 1}, {7, 1}}));
  EXPECT_EQ(V({{1, 1}, {5, 1}}).Update(3), V({{1, 1}, {3, 1}, {5, 1}}));

  // The lvalue form leaves the receiver alone; the rvalue form reuses its storage.
  Vector v = V({{5, 1}});
  Vector w = v.Update(5);
  EXPECT_EQ(v, V({{5, 1}}));
  EXPECT_EQ(w, V({{5, 2}}));
  // Incrementing an existing counter needs no insertion, so the list does not grow and the same
  // data pointer after the update shows that the storage was reused.
  const Counter* storage = v.Counters.data();
  v = std::move(v).Update(5);
  EXPECT_EQ(v, V({{5, 2}}));
  EXPECT_EQ(v.Counters.data(), storage);
}

TEST(Vector, Merge) {
  // Counter 3 is in both vectors and becomes max(1, 4) = 4, while 1 and 2 are taken over from the
  // side that has them. The next line swaps the operands and expects the same result.
  EXPECT_EQ(V({{1, 2}, {3, 1}}).Merge(V({{2, 5}, {3, 4}})), V({{1, 2}, {2, 5}, {3, 4}}));
  EXPECT_EQ(V({{2, 5}, {3, 4}}).Merge(V({{1, 2}, {3, 1}})), V({{1, 2}, {2, 5}, {3, 4}}));
  EXPECT_EQ(V({{1, 2}}).Merge(Vector{}), V({{1, 2}}));
  EXPECT_EQ(Vector{}.Merge(V({{1, 2}, {4, 4}})), V({{1, 2}, {4, 4}}));
  EXPECT_EQ(V({{1, 9}, {4, 1}}).Merge(V({{4, 3}, {8, 1}})), V({{1, 9}, {4, 3}, {8, 1}}));

  Vector a = V({{1, 2}});
  Vector merged = a.Merge(V({{1, 3}}));
  EXPECT_EQ(a, V({{1, 2}}));
  EXPECT_EQ(merged, V({{1, 3}}));
}

TEST(Vector, CompareTable) {
  // 2^63 would be negative if read as signed, so it exposes a signed comparison of either IDs or
  // values.
  const uint64_t kTop = uint64_t{1} << 63;
  struct Case {
    Vector a, b;
    Ordering want;
  };
  // Concurrent cases are named after the first difference: {1:1, 2:2} against {1:2, 2:1} is lower
  // at ID 1, so it is ConcurrentLesser although ID 2 is higher.
  const Case cases[] = {
      {{}, {}, OrderingEqual},
      {V({{1, 1}}), V({{1, 1}, {2, 0}}), OrderingEqual},  // a zero counter is a missing one
      {V({{1, 0}}), {}, OrderingEqual},
      {V({{1, 2}}), V({{1, 1}}), OrderingGreater},
      {V({{1, 1}}), V({{1, 2}}), OrderingLesser},
      {{}, V({{4, 1}}), OrderingLesser},
      {V({{4, 1}}), {}, OrderingGreater},
      {V({{1, 1}, {2, 1}}), V({{1, 1}}), OrderingGreater},
      {V({{1, 1}}), V({{1, 1}, {2, 1}}), OrderingLesser},
      {V({{1, 1}, {2, 2}}), V({{1, 2}, {2, 1}}), OrderingConcurrentLesser},
      {V({{1, 2}, {2, 1}}), V({{1, 1}, {2, 2}}), OrderingConcurrentGreater},
      {V({{1, 1}}), V({{2, 1}}), OrderingConcurrentGreater},  // first difference: 1 only in a
      {V({{2, 1}}), V({{1, 1}}), OrderingConcurrentLesser},
      // Unsigned: the top-bit ID sorts last, and large values compare as unsigned.
      {V({{1, 1}, {kTop, 1}}), V({{1, 1}}), OrderingGreater},
      {V({{1, kTop}}), V({{1, 1}}), OrderingGreater},
      {V({{1, 1}, {kTop, 2}}), V({{1, 2}, {kTop, 1}}), OrderingConcurrentLesser},
  };
  for (size_t i = 0; i < std::size(cases); i++) {
    const auto& c = cases[i];
    const Ordering got = c.a.Compare(c.b);
    EXPECT_EQ(got, c.want) << "case " << i << ": " << c.a.String() << " vs " << c.b.String();
    EXPECT_EQ(c.a.Equal(c.b), got == OrderingEqual) << i;
    EXPECT_EQ(c.a.GreaterEqual(c.b), got == OrderingEqual || got == OrderingGreater) << i;
    EXPECT_EQ(c.a.LesserEqual(c.b), got == OrderingEqual || got == OrderingLesser) << i;
    EXPECT_EQ(c.a.Concurrent(c.b),
              got == OrderingConcurrentLesser || got == OrderingConcurrentGreater)
        << i;
  }
}

TEST(Vector, Counter) {
  Vector v = V({{3, 7}, {9, 2}});
  EXPECT_EQ(v.Counter(3), 7u);
  EXPECT_EQ(v.Counter(9), 2u);
  EXPECT_EQ(v.Counter(4), 0u);
  EXPECT_EQ(Vector{}.Counter(1), 0u);
}

// Vectors from peers or the database may be unsorted or repeat IDs. The results are
// meaningless, but no operation may read or write outside the lists (ASan checks) or loop.
TEST(Vector, UnsortedAndDuplicateInputStayInBounds) {
  // The fixed seed makes each run use the same vectors, so a failure can be repeated.
  std::mt19937_64 rng(42);
  auto random_vector = [&] {
    Vector v;
    int n = static_cast<int>(rng() % 6);
    // With up to five counters and only four possible IDs, repeats and wrong order come up often;
    // values from 0 to 2 include the zero counter.
    for (int i = 0; i < n; i++) v.Counters.push_back({ShortID(rng() % 4), rng() % 3});
    return v;
  };
  for (int i = 0; i < 2000; i++) {
    Vector a = random_vector();
    Vector b = random_vector();
    Ordering o = a.Compare(b);
    EXPECT_GE(o, OrderingEqual);
    EXPECT_LE(o, OrderingConcurrentGreater);
    Vector m = a.Merge(b);
    EXPECT_LE(m.Counters.size(), a.Counters.size() + b.Counters.size());
    Vector u = a.Update(ShortID(rng() % 4));
    EXPECT_LE(u.Counters.size(), a.Counters.size() + 1);
    (void)a.Counter(ShortID(rng() % 4));
  }
}

}  // namespace
}  // namespace qm::protocol
