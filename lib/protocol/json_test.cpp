/*
 * Pins the exact JSON text of the protocol records, so a renamed key, a changed order or a
 * different number form fails a test. Most cases go through Dump, which runs the to_json overloads
 * and serialises the result; the last calls Base64 directly. Default-built records are checked
 * beside filled ones to fix the null form of empty lists.
 */
#include "protocol/json.h"

#include <gtest/gtest.h>

namespace qm::protocol {
namespace {

// ordered_json keeps keys in insertion order, so the comparisons also check field order; plain
// json would sort the keys.
template <typename T>
std::string Dump(const T& v) {
  nlohmann::ordered_json j = v;
  return j.dump();
}

TEST(JSON, DeviceAndShortIDs) {
  std::array<uint8_t, 32> bytes{};
  for (size_t i = 0; i < bytes.size(); i++) bytes[i] = static_cast<uint8_t>(i);
  DeviceID id(bytes);
  EXPECT_EQ(Dump(id), "\"AAAQEAY-EAUDAOB-CAJBIFQ-YDIOB4B-IBCEQTC-QKRMFYX-YDENBWH-A5DYPQG\"")
      << "the text form";
  EXPECT_EQ(Dump(DeviceID()), "\"\"") << "the all-zero ID is the empty text";
  // The number is the first eight bytes, 00 to 07, read big-endian: 0x0001020304050607.
  EXPECT_EQ(Dump(id.Short()), "283686952306183") << "a short ID is its number";
  // The largest 64-bit value must stay an unsigned integer; a signed or floating-point step would
  // change the digits.
  EXPECT_EQ(Dump(ShortID(0xFFFFFFFFFFFFFFFF)), "18446744073709551615");
  // The plain json type gives the same text.
  nlohmann::json plain = id;
  EXPECT_EQ(plain.get<std::string>(), id.String());
}

TEST(JSON, VectorsAndCounters) {
  EXPECT_EQ(Dump(Counter{ShortID(5), 7}), R"({"ID":5,"Value":7})");
  EXPECT_EQ(Dump(Vector{{{ShortID(2), 1}, {ShortID(1), 18446744073709551615u}}}),
            R"({"Counters":[{"ID":2,"Value":1},{"ID":1,"Value":18446744073709551615}]})")
      << "counters in the vector's order";
  EXPECT_EQ(Dump(Vector{}), R"({"Counters":null})");
}

TEST(JSON, FileAndBlockRecords) {
  // The first three bytes split into 62, 63, 60 and 0, so both non-alphanumeric letters, '+' and
  // '/', appear; the lone 'a' left over needs two '='.
  EXPECT_EQ(Dump(BlockInfo{.Offset = 131072, .Size = 5, .Hash = {0xFB, 0xFF, 0x00, 'a'}}),
            R"({"Offset":131072,"Size":5,"Hash":"+/8AYQ=="})");
  EXPECT_EQ(Dump(BlockInfo{}), R"({"Offset":0,"Size":0,"Hash":null})");

  FileInfo f{.Name = "dir/\"x\".txt",
             .Type = FileInfoTypeSymlinkDirectory,
             .Size = -1,
             .Permissions = 0644,
             .ModifiedS = 1700000000,
             .ModifiedNs = 5,
             .Deleted = true,
             .NoPermissions = true,
             .Version = {{{ShortID(3), 2}}},
             .Sequence = 42,
             .Blocks = {BlockInfo{.Size = 1, .Hash = {1, 2}}}};
  // Permissions print in decimal, so octal 0644 becomes 420.
  EXPECT_EQ(Dump(f),
            R"({"Name":"dir/\"x\".txt","Type":3,"Size":-1,"Permissions":420,)"
            R"("ModifiedS":1700000000,"ModifiedNs":5,"Deleted":true,"Invalid":false,)"
            R"("NoPermissions":true,"Version":{"Counters":[{"ID":3,"Value":2}]},"Sequence":42,)"
            R"("Blocks":[{"Offset":0,"Size":1,"Hash":"AQI="}]})");
  EXPECT_EQ(Dump(FileInfo{}),
            R"({"Name":"","Type":0,"Size":0,"Permissions":0,"ModifiedS":0,"ModifiedNs":0,)"
            R"("Deleted":false,"Invalid":false,"NoPermissions":false,)"
            R"("Version":{"Counters":null},"Sequence":0,"Blocks":null})");
}

// The lengths 0 to 4 cover each tail size, plus a tail that follows a full group.
TEST(JSON, Base64Padding) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}};
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(Base64(std::span(reinterpret_cast<const uint8_t*>(in.data()), in.size())), want);
  }
}

}  // namespace
}  // namespace qm::protocol
