/*
 * Pins the byte encodings of the stored index records and what their decoders accept, refuse and
 * skip. Records are built in memory, marshalled, compared with literal bytes and decoded again,
 * while the full protocol record serves as the reference for the truncated record and for the
 * decoder that reads the block list alone. The closing tests go through the table of registered
 * types and run seed files from the test data directory through its text and reencode functions.
 * Decoders return an Error that is true on failure, so ASSERT_FALSE around Unmarshal means that
 * decoding succeeded.
 */
#include "db/structs.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include <fstream>

#include <filesystem>

#include "db/internal/util.h"
#include "db/testing.h"

namespace qm::db {
using namespace internal;  // the package's own internals
namespace {

using testing::Vec;

// Takes ints so that values above 0x7F need no cast at the call, and builds a counted string, so
// zero bytes are kept.
std::string Bytes(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s += char(b);
  return s;
}

TEST(FileVersion, Encoding) {
  // An empty version is still written, as field 1 with length 0, while an empty device is left
  // out.
  EXPECT_EQ(FileVersion{}.Marshal(), Bytes({0x0A, 0x00}));
  std::string device(32, '\x77');
  EXPECT_EQ(FileVersion({{}, device}).Marshal(), Bytes({0x0A, 0x00, 0x12, 0x20}) + device);
  // The lengths nest: 0x0A 0x06 opens a six-byte vector, 0x0A 0x04 its one four-byte counter, 0x08
  // 0x05 is ID 5 and 0x10 0x02 is value 2. Then 0x12 0x20 announces the 32 device bytes.
  EXPECT_EQ(FileVersion({Vec({{5, 2}}), device}).Marshal(),
            Bytes({0x0A, 0x06, 0x0A, 0x04, 0x08, 0x05, 0x10, 0x02, 0x12, 0x20}) + device);
}

TEST(VersionList, RoundTripKeepsOrder) {
  VersionList vl;
  // One counter, two counters and none give the entries different lengths, so a wrong nested size
  // shows up in the comparison.
  vl.Versions = {{Vec({{1, 3}}), std::string(32, '\1')},
                 {Vec({{1, 2}, {2, 1}}), std::string(32, '\2')},
                 {{}, std::string(32, '\xFF')}};
  std::string bytes = vl.Marshal();
  EXPECT_EQ(bytes.size(), vl.ProtoSize());
  VersionList back;
  ASSERT_FALSE(back.Unmarshal(AsBytes(bytes)));
  EXPECT_EQ(back, vl);
  // A list without entries has no bytes at all, unlike an empty FileVersion, which still writes
  // its version field.
  EXPECT_EQ(VersionList{}.Marshal(), "");
}

TEST(VersionList, TextForm) {
  auto device = testing::Device(9);
  VersionList vl;
  vl.Versions = {{Vec({{5, 2}}), std::string(device.bytes().begin(), device.bytes().end())}};
  EXPECT_EQ(vl.String(), "{{{[{5 2}]}, " + device.String() + "}}");
  EXPECT_EQ(VersionList{}.String(), "{}");
}

TEST(FileInfoTruncated, DecodesAFullRecordWithoutItsBlocks) {
  protocol::FileInfo f;
  f.Name = "dir/file";
  f.Type = protocol::FileInfoTypeSymlinkFile;
  f.Size = -5;  // negative numbers take ten-byte varints
  f.Permissions = 0755;
  f.ModifiedS = 1700000000;
  f.ModifiedNs = 123456789;
  f.Deleted = true;
  f.Invalid = true;
  f.NoPermissions = true;
  f.Version = Vec({{1, 2}, {3, 4}});
  f.Sequence = 42;
  // Both blocks carry data in the full encoding, so the truncated decoder has something real to
  // step over.
  f.Blocks = {{0, 128, std::vector<uint8_t>(32, 1)}, {128, 5, std::vector<uint8_t>(32, 2)}};
  auto bytes = f.Marshal();
  ASSERT_TRUE(bytes);

  FileInfoTruncated tf;
  ASSERT_FALSE(tf.Unmarshal(*bytes));
  EXPECT_EQ(tf.Name, f.Name);
  EXPECT_EQ(tf.Type, f.Type);
  EXPECT_EQ(tf.Size, f.Size);
  EXPECT_EQ(tf.Permissions, f.Permissions);
  EXPECT_EQ(tf.ModifiedS, f.ModifiedS);
  EXPECT_EQ(tf.ModifiedNs, f.ModifiedNs);
  EXPECT_TRUE(tf.Deleted && tf.Invalid && tf.NoPermissions);
  EXPECT_EQ(tf.Version, f.Version);
  EXPECT_EQ(tf.Sequence, f.Sequence);

  // Our encoding of the truncated record is the full record's without its blocks.
  f.Blocks.clear();
  auto without = f.Marshal();
  ASSERT_TRUE(without);
  // Holds because both encoders write the same fields in the same order and leave out the same
  // zero values.
  EXPECT_EQ(tf.Marshal(), std::string(without->begin(), without->end()));
  EXPECT_EQ(tf.Marshal().size(), tf.ProtoSize());
}

TEST(FileInfoTruncated, EncodingOfASmallRecord) {
  FileInfoTruncated tf;
  tf.Name = "a";
  tf.Type = protocol::FileInfoTypeDirectory;
  tf.Sequence = 1;
  // Name "a" is 0x0A 0x01 0x61, the directory type 0x10 0x01, the empty version 0x4A 0x00 (field
  // 9) and the sequence 0x50 0x01 (field 10). The zero scalars between them are absent.
  EXPECT_EQ(tf.Marshal(), Bytes({0x0A, 0x01, 0x61, 0x10, 0x01, 0x4A, 0x00, 0x50, 0x01}));
}

TEST(FileInfoTruncated, View) {
  struct Case {
    protocol::FileInfoType type;
    bool deleted;
    int64_t size;
    bool symlink;
  };
  // A deleted record reports size 0 whatever its type, which is why the deleted directory expects
  // 0 and not the 128 of a present one.
  const Case cases[] = {
      {protocol::FileInfoTypeFile, false, 77, false},
      {protocol::FileInfoTypeDirectory, false, 128, false},
      {protocol::FileInfoTypeDirectory, true, 0, false},
      {protocol::FileInfoTypeFile, true, 0, false},
      {protocol::FileInfoTypeSymlinkDirectory, false, 77, true},
      {protocol::FileInfoTypeSymlinkUnknown, false, 77, true},
  };
  for (const auto& c : cases) {
    FileInfoTruncated tf;
    tf.Type = c.type;
    tf.Deleted = c.deleted;
    // The stored size is the same in each case, so an expected size other than 77 comes from the
    // type or the deleted flag.
    tf.Size = 77;
    EXPECT_EQ(tf.FileSize(), c.size) << c.type << c.deleted;
    EXPECT_EQ(tf.IsSymlink(), c.symlink) << c.type;
    EXPECT_EQ(FileIntf(tf).FileSize(), c.size);
  }
}

TEST(Decoding, BlockListAloneMatchesTheFullRecordAndReusesNothingStale) {
  protocol::FileInfo big;
  big.Name = "f";
  big.Version = Vec({{1, 2}});
  for (int i = 0; i < 3; i++) {
    // Offsets run 0, 131072, 262144 and the hashes are filled with 1, 2, 3, so swapped or repeated
    // blocks cannot compare equal.
    big.Blocks.push_back({int64_t(i) << 17, protocol::kBlockSize, std::vector<uint8_t>(32, uint8_t(i + 1))});
  }
  // Fewer blocks, one without a hash and one at offset 0: nothing of the earlier decoding
  // may show through the reused elements.
  protocol::FileInfo small = big;
  small.Blocks = {{0, 0, {}}, {5, 7, {9, 9}}};
  std::vector<protocol::BlockInfo> blocks;
  // One vector serves all three rounds: it shrinks from three blocks to two and grows back, which
  // covers both dropped and newly added elements.
  for (const auto* f : {&big, &small, &big}) {
    auto bytes = f->Marshal();
    ASSERT_TRUE(bytes);
    ASSERT_FALSE(UnmarshalBlocks(*bytes, blocks));
    EXPECT_EQ(blocks, f->Blocks);
  }
  // No bytes are a valid record without blocks, so the call succeeds and has to empty the vector
  // that still holds three.
  ASSERT_FALSE(UnmarshalBlocks({}, blocks));
  EXPECT_TRUE(blocks.empty());

  auto good = big.Marshal().value();
  struct Bad {
    const char* what;
    std::vector<uint8_t> bytes;
  };
  // The tag 0x80 0x01 is field 16 as a varint, where the block list uses 0x82 0x01. In the third
  // input a two-byte block holds 0x18 0x01, its field 3 as a varint. The last input promises a
  // five-byte name and has one byte.
  const Bad bad[] = {
      {"cut inside a block", std::vector<uint8_t>(good.begin(), good.end() - 3)},
      {"blocks as a varint", {0x80, 0x01, 0x05}},
      {"hash as a varint", {0x82, 0x01, 0x02, 0x18, 0x01}},
      {"cut inside another field", {0x0A, 0x05, 'a'}},
  };
  for (const auto& b : bad) {
    EXPECT_TRUE(UnmarshalBlocks(b.bytes, blocks)) << b.what;
    protocol::FileInfo full;
    // Both decoders must refuse the same bytes, or a record could pass in one way of reading and
    // fail in the other.
    EXPECT_TRUE(full.Unmarshal(b.bytes)) << b.what << ": the full decoder accepts it";
  }
}

TEST(Decoding, ErrorTexts) {
  struct Case {
    std::string input;
    std::string error;
  };
  // A tag is the field number times 8 plus the wire type: 0x0C is field 1 with type 4, 0x4D field
  // 9 with type 5. The length 0x80 0x80 0x80 0x80 0x08 is 2^31, negative in 32 bits, while 0xFF
  // 0xFF 0xFF 0xFF 0x07 is 2^31 - 1, still a valid length that runs past the end.
  const Case cases[] = {
      {Bytes({0x0A, 0x05, 0x61}), "unexpected EOF"},
      {Bytes({0x0A}), "unexpected EOF"},
      {Bytes({0x10}), "unexpected EOF"},
      {Bytes({0x0C}), "proto: FileInfoTruncated: wiretype end group for non-group"},
      {Bytes({0x02}), "proto: FileInfoTruncated: illegal tag 0 (wire type 2)"},
      {Bytes({0x08, 0x01}), "proto: wrong wireType = 0 for field Name"},
      {Bytes({0x12, 0x00}), "proto: wrong wireType = 2 for field Type"},
      {Bytes({0x4D, 0, 0, 0, 0}), "proto: wrong wireType = 5 for field Version"},
      {Bytes({0x58, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}),
       "proto: integer overflow"},
      {Bytes({0x0A, 0x80, 0x80, 0x80, 0x80, 0x08}),
       "proto: negative length found during unmarshaling"},
      {Bytes({0x0A, 0xFF, 0xFF, 0xFF, 0xFF, 0x07}), "unexpected EOF"},
      {Bytes({0x9F, 0x01}), "proto: illegal wireType 7"},
      {Bytes({0x8A, 0x01, 0x03, 0x01}), "unexpected EOF"},  // skipped field 17 runs past the end
  };
  for (const auto& c : cases) {
    // A fresh record for each input, since Unmarshal does not clear what an earlier decoding left.
    FileInfoTruncated tf;
    EXPECT_EQ(tf.Unmarshal(AsBytes(c.input)).message(), c.error)
        << ::testing::PrintToString(c.input);
  }

  FileVersion fv;
  EXPECT_EQ(fv.Unmarshal(AsBytes(Bytes({0x10, 0x01}))).message(),
            "proto: wrong wireType = 0 for field Device");
  // 0x04 is field 0 with wire type 4: the end-group check comes before the one for field number 0,
  // which the 0x00 below reaches.
  EXPECT_EQ(FileVersion().Unmarshal(AsBytes(Bytes({0x04}))).message(),
            "proto: FileVersion: wiretype end group for non-group");
  EXPECT_EQ(VersionList().Unmarshal(AsBytes(Bytes({0x08, 0x00}))).message(),
            "proto: wrong wireType = 0 for field Versions");
  EXPECT_EQ(VersionList().Unmarshal(AsBytes(Bytes({0x00}))).message(),
            "proto: VersionList: illegal tag 0 (wire type 0)");
}

TEST(Decoding, SkipsUnknownFieldsOfEveryWireType) {
  // Fields 20 (varint), 21 (fixed64), 22 (bytes), 23 (group with a varint inside), 24 (fixed32)
  // around a name.
  std::string input = Bytes({0xA0, 0x01, 0x05, 0xA9, 0x01, 1,    2,    3,    4,    5,    6,
                             7,    8,    0xB2, 0x01, 0x02, 0x00, 0x00, 0xBB, 0x01, 0x08, 0x01,
                             0xBC, 0x01, 0xC5, 0x01, 1,    2,    3,    4,    0x0A, 0x01, 0x7A});
  FileInfoTruncated tf;
  ASSERT_FALSE(tf.Unmarshal(AsBytes(input)));
  // The name comes last in the input, so skipping too few or too many bytes of an unknown field
  // would put the decoder out of step before it.
  EXPECT_EQ(tf.Name, "z");
}

TEST(Decoding, FlagsLookAtTheLow32Bits) {
  FileInfoTruncated tf;
  // Deleted = 2^32: the low 32 bits are zero.
  ASSERT_FALSE(tf.Unmarshal(AsBytes(Bytes({0x30, 0x80, 0x80, 0x80, 0x80, 0x10, 0x38, 0x02}))));
  EXPECT_FALSE(tf.Deleted);
  // Invalid was stored as 2: a nonzero value counts as true, not just 1.
  EXPECT_TRUE(tf.Invalid);
}

}  // namespace
TEST(Registration, NamesOrderAndSchemas) {
  auto types = RegisteredRecords();
  ASSERT_EQ(types.size(), 3u);
  std::vector<std::string> names;
  for (size_t i = 0; i < types.size(); i++) {
    names.emplace_back(types[i].schema->name);
    EXPECT_EQ(types[i].schema->index, int(i));
    // The lookup must return the table's own element, hence the comparison of addresses and not of
    // contents.
    EXPECT_EQ(LookupRecord(types[i].schema->name), &types[i]);
  }
  EXPECT_THAT(names, ::testing::ElementsAre("db.FileVersion", "db.VersionList",
                                            "db.FileInfoTruncated"));
  EXPECT_EQ(LookupRecord("db.Nothing"), nullptr);
  EXPECT_EQ(&FileVersion::Schema(), types[0].schema);
  // The truncated record has the file record's numbers 1 to 11 and no block list.
  std::vector<int32_t> numbers;
  for (const auto& f : FileInfoTruncated::Schema().fields) numbers.push_back(f.number);
  // Sorted first, so the test fixes the set of field numbers and not their order in the schema.
  std::sort(numbers.begin(), numbers.end());
  EXPECT_THAT(numbers, ::testing::ElementsAre(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11));
  EXPECT_TRUE(VersionList::Schema().fields[0].repeated);
  EXPECT_EQ(VersionList::Schema().fields[0].type, "db.FileVersion");
}

TEST(Registration, SeedRecordsDecodeAsTheirTypeAndSurviveEncoding) {
  // The fuzz target's seeds are real stored records; each file name starts with its type.
  const std::pair<std::string_view, std::string_view> prefixes[] = {
      {"fileversion", "db.FileVersion"},
      {"versionlist", "db.VersionList"},
      {"fileinfo", "db.FileInfoTruncated"},
  };
  // Counts the seeds, because a loop over an empty directory would otherwise pass without testing
  // anything.
  int seen = 0;
  for (const auto& e :
       std::filesystem::directory_iterator(std::string(QM_TESTDATA) + "/fuzz/structs_fuzz")) {
    std::string file = e.path().filename().string();
    const RecordType* type = nullptr;
    for (const auto& [prefix, name] : prefixes) {
      if (file.starts_with(prefix)) type = LookupRecord(name);
    }
    // A seed whose name starts with no known prefix fails here. None of the prefixes begins
    // another, so their order does not matter.
    ASSERT_NE(type, nullptr) << file;
    std::ifstream in(e.path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), {});
    auto span = std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    auto text = type->text(span);
    ASSERT_TRUE(text) << file << ": " << text.error().message();
    auto again = type->reencode(span);
    ASSERT_TRUE(again) << file;
    // The truncated record drops the block list; the others come back byte for byte.
    if (type->schema->name != "db.FileInfoTruncated") {
      EXPECT_EQ(*again, bytes) << file;
    }
    seen++;
  }
  EXPECT_GE(seen, 6);
}

}  // namespace qm::db
