/*
 * Checks the default passes through small records that declare their own field tables. Options
 * covers one field of each supported kind, BadInt shows what a failed parse leaves behind, and the
 * One template feeds single texts to the parsers through a static string. An Error converts to
 * true when it holds an error, so EXPECT_FALSE around a call means that it succeeded.
 */
#include "util/defaults.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "util/panic.h"

namespace qm {
namespace {

using ::testing::ElementsAre;

// An enumeration matches none of the supported kinds, which makes it the field type for the panic
// test.
enum class Mode { kA, kB };

// A record shaped like the configuration's options, with its defaults declared per field.
struct Options {
  std::optional<std::vector<std::string>> ListenAddresses;
  std::optional<std::vector<std::string>> Servers;
  bool GlobalAnnEnabled = false;
  int LocalAnnPort = 0;
  std::string LocalAnnMCAddr;
  double MinHomeDiskFreePct = 0;
  // These two start out true, so finding them false proves that the default was written.
  bool Lower = true;
  bool Upper = true;
  // The default of -9000000000 does not fit in 32 bits, so a parse through a 32-bit int would
  // fail.
  int64_t Big = 0;
  // The non-empty start value would be lost if a field without default text were assigned its
  // empty text.
  std::string NoDefault = "untouched";
  std::optional<std::vector<std::string>> Empty;

  static const std::vector<Field<Options>>& Fields() {
    static const std::vector<Field<Options>> f = {
        {"ListenAddresses", &Options::ListenAddresses, "default"},
        {"Servers", &Options::Servers, " a, b,,c ,"},
        {"GlobalAnnEnabled", &Options::GlobalAnnEnabled, "true"},
        {"LocalAnnPort", &Options::LocalAnnPort, "21027"},
        {"LocalAnnMCAddr", &Options::LocalAnnMCAddr, "[ff12::8384]:21027"},
        {"MinHomeDiskFreePct", &Options::MinHomeDiskFreePct, "1"},
        {"Lower", &Options::Lower, "false"},
        {"Upper", &Options::Upper, "TRUE"},
        {"Big", &Options::Big, "-9000000000"},
        {"NoDefault", &Options::NoDefault},
        {"Empty", &Options::Empty, ""},
    };
    return f;
  }
};

TEST(DefaultsTest, SetDefaultsAppliesScalarDefaults) {
  Options o;
  EXPECT_FALSE(SetDefaults(o));
  EXPECT_TRUE(o.GlobalAnnEnabled);
  EXPECT_EQ(o.LocalAnnPort, 21027);
  EXPECT_EQ(o.LocalAnnMCAddr, "[ff12::8384]:21027");
  EXPECT_EQ(o.MinHomeDiskFreePct, 1.0);
  EXPECT_FALSE(o.Lower);
  EXPECT_FALSE(o.Upper);  // only exactly "true" is true
  EXPECT_EQ(o.Big, -9000000000);
  EXPECT_EQ(o.NoDefault, "untouched");
  EXPECT_FALSE(o.ListenAddresses.has_value());  // lists are left to FillNilSlices
  EXPECT_FALSE(o.Servers.has_value());
}

TEST(DefaultsTest, FillNilSlicesFillsOnlyAbsentLists) {
  Options o;
  // With " a, b,,c ," as its default, Servers would gain five pieces here if an empty list were
  // taken for an absent one.
  o.Servers = std::vector<std::string>{};  // present and empty
  EXPECT_FALSE(FillNilSlices(o));
  ASSERT_TRUE(o.ListenAddresses.has_value());
  EXPECT_THAT(*o.ListenAddresses, ElementsAre("default"));
  EXPECT_TRUE(o.Servers->empty());
  EXPECT_FALSE(o.Empty.has_value());  // no default text
  EXPECT_EQ(o.LocalAnnPort, 0);       // scalars are not its business

  Options p;
  p.ListenAddresses = std::vector<std::string>{"tcp://x:1"};
  EXPECT_FALSE(FillNilSlices(p));
  EXPECT_THAT(*p.ListenAddresses, ElementsAre("tcp://x:1"));
  // Pieces are trimmed; empty pieces between or after commas stay.
  EXPECT_THAT(*p.Servers, ElementsAre("a", "b", "", "c", ""));
}

// The broken field sits between two good ones, so that both sides of the stopping point can be
// seen.
struct BadInt {
  int First = 0;
  int Broken = 0;
  std::string After;
  static const std::vector<Field<BadInt>>& Fields() {
    static const std::vector<Field<BadInt>> f = {
        {"First", &BadInt::First, "5"},
        {"Broken", &BadInt::Broken, "12x"},
        {"After", &BadInt::After, "late"},
    };
    return f;
  }
};

TEST(DefaultsTest, ParseErrorStopsAtTheField) {
  BadInt b;
  Error err = SetDefaults(b);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "parsing \"12x\": invalid syntax");
  EXPECT_EQ(b.First, 5);
  EXPECT_EQ(b.Broken, 0);
  EXPECT_EQ(b.After, "");
}

// One record per default text, for the parser's edge cases.
template <typename T>
struct One {
  T value{};
  // There is one text for each T, shared by all records of that type. It has to be set before
  // SetDefaults is called, since the table is built during that call.
  static inline std::string text;
  static const std::vector<Field<One>>& Fields() {
    static std::vector<Field<One>> f;
    // The table is rebuilt on each call because its entry holds a view of text. A view kept from
    // an earlier case could have the wrong length or point at a released buffer once text is
    // assigned again.
    f.clear();
    f.push_back({"value", &One::value, text});
    return f;
  }
};

TEST(DefaultsTest, NumberTexts) {
  struct IntCase {
    std::string text;
    bool ok;
    int want;
  };
  // 2147483647 is the largest 32-bit int and the next case is one past it. "0x10" fails because
  // decimal parsing reads the "0" and stops at the "x"; "1.0" stops at the point in the same way.
  const IntCase ints[] = {
      {"0", true, 0},           {"-12", true, -12},
      {"+7", true, 7},          {"2147483647", true, 2147483647},
      {"2147483648", false, 0}, {" 1", false, 0},
      {"1 ", false, 0},         {"0x10", false, 0},
      {"+-1", false, 0},        {"-", false, 0},
      {"1.0", false, 0},
  };
  for (const auto& c : ints) {
    One<int>::text = c.text;
    One<int> r;
    Error err = SetDefaults(r);
    EXPECT_EQ(!err, c.ok) << c.text << ": " << err.message();
    if (c.ok) {
      EXPECT_EQ(r.value, c.want) << c.text;
    }
  }
  struct FloatCase {
    std::string text;
    bool ok;
    double want;
  };
  // The accepted values are all exact in binary, so they can be compared with EXPECT_EQ. "1e999"
  // is well formed but overflows to infinity.
  const FloatCase floats[] = {
      {"1", true, 1},    {"0.5", true, 0.5}, {"-2.5e3", true, -2500}, {"1e999", false, 0},
      {"abc", false, 0}, {" 1", false, 0},   {"1.5x", false, 0},
  };
  for (const auto& c : floats) {
    One<double>::text = c.text;
    One<double> r;
    Error err = SetDefaults(r);
    EXPECT_EQ(!err, c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(r.value, c.want) << c.text;
    }
  }
}

TEST(DefaultsTest, DefaultOnUnsupportedKindIsABug) {
  // The text would be a valid int, so it is the field's type and not its text that causes the
  // panic.
  One<Mode>::text = "1";
  One<Mode> r;
  try {
    (void)SetDefaults(r);  // panics before it returns
    // FAIL also returns from the test, so the check after the catch block runs only when the panic
    // came.
    FAIL() << "no panic";
  } catch (const PanicError& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr("Mode"));
  }
  // Without a default text such a field is simply skipped.
  One<Mode>::text = "";
  // The empty text is skipped before the kind is looked at, so the unsupported type is not
  // reached.
  EXPECT_FALSE(SetDefaults(r));
}

}  // namespace
}  // namespace qm
