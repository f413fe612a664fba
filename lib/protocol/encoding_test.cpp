/*
 * Pins down the wire format of the protocol messages: records are encoded to exact bytes, decoded
 * back and compared, and malformed or oversized input must fail with a known error. Encode also
 * checks the predicted size against the bytes written, and DecodeError reduces a failed decode to
 * its message. The expected bytes follow the protobuf scheme, where a key is the field number
 * times 8 plus the wire type and integers are varints of 7 bits per byte. Later tests cover
 * skipping of unknown fields, merging into a used record, and the memory budget of a single
 * decode.
 */
#include <gtest/gtest.h>

#include <functional>

#include "protocol/messages.h"

namespace qm::protocol {
namespace {

using Bytes = std::vector<uint8_t>;

// Comparing ProtoSize with the real length here gives that check to each test that encodes through
// this helper. The checks are EXPECT because gtest's ASSERT macros need a function returning void,
// so a failed Marshal is reported before the result is dereferenced.
template <typename M>
Bytes Encode(const M& m) {
  auto b = m.Marshal();
  EXPECT_TRUE(b.has_value());
  EXPECT_EQ(b->size(), m.ProtoSize());
  return *b;
}

// Decodes into a fresh record, so nothing from an earlier case can influence the message returned.
template <typename M>
std::string DecodeError(const Bytes& in) {
  M m;
  return m.Unmarshal(in).message();
}

Bytes Concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(Encoding, ByteVectors) {
  EXPECT_EQ(Encode(FileInfo{}), (Bytes{0x4A, 0x00}));  // the version is always written
  EXPECT_EQ(Encode(FileInfo{.Name = "a"}), (Bytes{0x0A, 0x01, 0x61, 0x4A, 0x00}));

  // 0x0A is field 1 with wire type 2 and 0x20 is the length 32. The ID is written even when it is
  // empty, so the smallest Device takes 34 bytes.
  Bytes zero_device = Concat({{0x0A, 0x20}, Bytes(32, 0)});
  EXPECT_EQ(Encode(Device{}), zero_device);
  EXPECT_EQ(Encode(Device{.IndexID = 1}), Concat({zero_device, {0x40, 0x01}}));

  EXPECT_EQ(Encode(FileDownloadProgressUpdate{}), (Bytes{0x1A, 0x00}));
  // Each block index gets its own key 0x20, field 4 as a varint, rather than one packed list. The
  // index 0 is written as well, because leaving out an element would shift the list, unlike a
  // plain field whose zero can be omitted.
  EXPECT_EQ(Encode(FileDownloadProgressUpdate{.BlockIndexes = {0, 5}}),
            (Bytes{0x1A, 0x00, 0x20, 0x00, 0x20, 0x05}));

  EXPECT_EQ(Encode(Ping{}), Bytes{});
  EXPECT_EQ(Encode(Header{.Type = messageTypeIndex, .Compression = MessageCompressionLZ4}),
            (Bytes{0x08, 0x01, 0x10, 0x01}));
  EXPECT_EQ(Encode(Header{}), Bytes{});

  // A negative int32 is widened to 64 bits before encoding. Its 64 one bits need nine full bytes
  // of 7 bits, 63 in all, and a tenth byte for the last bit; with the key that makes 11.
  EXPECT_EQ(Encode(Request{.ID = -1}), Concat({{0x08}, Bytes(9, 0xFF), {0x01}}));
  EXPECT_EQ(Request{.ID = -1}.ProtoSize(), 11u);
  EXPECT_EQ(Encode(Vector{.Counters = {Counter{}}}), (Bytes{0x0A, 0x00}));
  EXPECT_EQ(Encode(Hello{.DeviceName = "a", .ClientName = "b", .ClientVersion = "c"}),
            (Bytes{0x0A, 0x01, 0x61, 0x12, 0x01, 0x62, 0x1A, 0x01, 0x63}));
}

TEST(Encoding, FileInfoFieldOrderAndKeys) {
  // Nearly every field gets its own value, so two fields written in each other's place would show
  // in the bytes. The permissions 0644 are 420, or 3 * 128 + 36: the low part 36 with the
  // continuation bit is 0xA4, followed by 0x03. The key of field 16 is 16 * 8 + 2 = 130, which no
  // longer fits 7 bits and becomes 0x82 0x01.
  FileInfo f{.Name = "n",
             .Type = FileInfoTypeDirectory,
             .Size = 2,
             .Permissions = 0644,
             .ModifiedS = 3,
             .ModifiedNs = 4,
             .Deleted = true,
             .Invalid = true,
             .NoPermissions = true,
             .Version = {.Counters = {{ShortID(1), 2}}},
             .Sequence = 5,
             .Blocks = {BlockInfo{.Offset = 6, .Size = 7, .Hash = {0xAA}}, BlockInfo{}}};
  // Field 11 comes after field 10 although the record keeps it beside field 5; field 16
  // takes a two-byte key, and an empty block is still written.
  EXPECT_EQ(Encode(f),
            (Bytes{0x0A, 0x01, 'n',                                 // name
                   0x10, 0x01,                                      // type
                   0x18, 0x02,                                      // size
                   0x20, 0xA4, 0x03,                                // permissions 0644
                   0x28, 0x03,                                      // modified_s
                   0x30, 0x01,                                      // deleted
                   0x38, 0x01,                                      // invalid
                   0x40, 0x01,                                      // no_permissions
                   0x4A, 0x06, 0x0A, 0x04, 0x08, 0x01, 0x10, 0x02,  // version
                   0x50, 0x05,                                      // sequence
                   0x58, 0x04,                                      // modified_ns
                   0x82, 0x01, 0x07, 0x08, 0x06, 0x10, 0x07, 0x1A, 0x01, 0xAA, 0x82, 0x01, 0x00}));
  FileInfo back;
  ASSERT_FALSE(back.Unmarshal(Encode(f)));
  EXPECT_EQ(back, f);
}

TEST(Encoding, NegativeAndLargeValues) {
  // The three negative fields and the largest positive value mark the ends of the varint lengths:
  // INT64_MAX has 63 bits and fits nine bytes, while a set sign bit forces a tenth.
  FileInfo f{.Size = -1, .ModifiedS = INT64_MIN, .ModifiedNs = -1, .Sequence = INT64_MAX};
  Bytes b = Encode(f);
  FileInfo back;
  ASSERT_FALSE(back.Unmarshal(b));
  EXPECT_EQ(back, f);
  // Each negative number takes 10 bytes after its key; the int32 is sign-extended.
  EXPECT_EQ(b.size(), (1 + 10) * 3 + (1 + 9) + 2u);

  Response r{.ID = INT32_MIN, .Data = {1, 2, 3}, .Code = static_cast<ErrorCode>(77)};
  Response r2;
  ASSERT_FALSE(r2.Unmarshal(Encode(r)));
  EXPECT_EQ(r2, r);  // an enumeration value outside its table is kept

  Counter c{.ID = ShortID(~uint64_t{0}), .Value = ~uint64_t{0}};
  Counter c2;
  ASSERT_FALSE(c2.Unmarshal(Encode(c)));
  EXPECT_EQ(c2, c);
}

TEST(Encoding, RoundTripEveryMessage) {
  // The fields differ from their defaults, because a field that the encoder or decoder forgot
  // would otherwise compare equal after the round trip.
  Device dev{.ID = LocalDeviceID,
             .Name = "dev",
             .Addresses = {"tcp://a", "", "dynamic"},  // empty texts are written too
             .Compression = CompressAlways,
             .CertName = "cn",
             .MaxSequence = -9,
             .Introducer = true,
             .IndexID = 0xFFFFFFFFFFFFFFFF,
             .SkipIntroductionRemovals = true};
  // The default Device and Folder at the ends of their lists must survive as elements; dropping
  // them for being empty would change the list lengths.
  ClusterConfig cc{.Folders = {Folder{.ID = "f",
                                      .Label = "L",
                                      .ReadOnly = true,
                                      .IgnorePermissions = true,
                                      .IgnoreDelete = true,
                                      .DisableTempIndexes = true,
                                      .Devices = {dev, Device{}}},
                               Folder{}}};
  ClusterConfig cc2;
  ASSERT_FALSE(cc2.Unmarshal(Encode(cc)));
  EXPECT_EQ(cc2, cc);

  Index idx{.Folder = "f", .Files = {FileInfo{.Name = "a"}, FileInfo{}}};
  Index idx2;
  ASSERT_FALSE(idx2.Unmarshal(Encode(idx)));
  EXPECT_EQ(idx2, idx);
  IndexUpdate up{.Folder = "g", .Files = {FileInfo{.Name = "b", .Sequence = 3}}};
  IndexUpdate up2;
  ASSERT_FALSE(up2.Unmarshal(Encode(up)));
  EXPECT_EQ(up2, up);

  Request req{.ID = 4,
              .Folder = "f",
              .Name = "n",
              .Offset = 1 << 20,
              .Size = 131072,
              .Hash = Bytes(32, 7),
              .FromTemporary = true};
  Request req2;
  ASSERT_FALSE(req2.Unmarshal(Encode(req)));
  EXPECT_EQ(req2, req);

  DownloadProgress dp{
      .Folder = "f",
      .Updates = {FileDownloadProgressUpdate{.UpdateType = UpdateTypeForget,
                                             .Name = "x",
                                             .Version = {.Counters = {{ShortID(2), 1}}},
                                             .BlockIndexes = {-1, 0, 7}}}};
  DownloadProgress dp2;
  ASSERT_FALSE(dp2.Unmarshal(Encode(dp)));
  EXPECT_EQ(dp2, dp);

  Close cl{.Reason = "bye"};
  Close cl2;
  ASSERT_FALSE(cl2.Unmarshal(Encode(cl)));
  EXPECT_EQ(cl2, cl);

  // Names are byte strings: invalid UTF-8 survives both ways.
  FileInfo odd{.Name = std::string("\xff\xfe/\x80", 4)};
  FileInfo odd2;
  ASSERT_FALSE(odd2.Unmarshal(Encode(odd)));
  EXPECT_EQ(odd2.Name, odd.Name);
  // Encoding the decoded record again must give the same bytes, so the name is neither repaired
  // nor shortened on the way.
  EXPECT_EQ(Encode(odd2), Encode(odd));
}

TEST(Encoding, MarshalToNeverWritesPastTheBuffer) {
  FileInfo f{.Name = "abc", .Blocks = {BlockInfo{.Size = 1, .Hash = Bytes(32, 1)}}};
  const size_t n = f.ProtoSize();
  // Tries each length that is too short, so the encoder runs out of room at every possible byte.
  // The four bytes past the span are markers that must stay 0xEE; what lies inside the span after
  // a failure is not checked.
  for (size_t size = 0; size < n; size++) {
    Bytes buf(size + 4, 0xEE);
    auto got = f.MarshalTo(std::span(buf).first(size));
    EXPECT_FALSE(got.has_value()) << size;
    for (size_t i = size; i < buf.size(); i++) ASSERT_EQ(buf[i], 0xEE) << size;
  }
  // With room to spare the message starts at the front of the buffer, the result is the count of
  // bytes written, and the rest is left alone.
  Bytes buf(n + 3, 0xEE);
  EXPECT_EQ(f.MarshalTo(buf).value(), n);
  EXPECT_EQ(buf[n], 0xEE);
  EXPECT_EQ(Bytes(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(n)), Encode(f));

  Bytes short_device(20);
  // The 20 bytes cannot hold the 32-byte ID, and the message is the one DeviceID::MarshalTo gives.
  EXPECT_EQ(Device{}.MarshalTo(short_device).error().message(), "destination too short");
}

TEST(Decoding, ErrorTexts) {
  struct Case {
    std::string name;
    std::string got;
    std::string want;
  };
  // The value after the key 0x08 is eleven bytes long, one more than a 64-bit varint can take.
  const Bytes eleven = Concat({{0x08}, Bytes(10, 0xFF), {0x01}});
  // The key byte decides which error appears. 0x0E is field 1 with wire type 6: Hello knows the
  // field, so the message names it, whereas 0x26 is the unknown field 4 and the skipping code
  // rejects the type. The negative tag comes from a key of 2^35 - 8, which divided by 8 gives 2^32
  // - 1, or -1 as an int32. Lengths turn on the same limit: 2^31 - 1 is valid but runs past the
  // input, while 2^31 counts as negative.
  const Case cases[] = {
      {"tag 0", DecodeError<Hello>({0x00}), "proto: Hello: illegal tag 0 (wire type 0)"},
      {"end group", DecodeError<Hello>({0x0C}), "proto: Hello: wiretype end group for non-group"},
      {"wrong wire type", DecodeError<Hello>({0x0E}),
       "proto: wrong wireType = 6 for field DeviceName"},
      {"unknown wire type 6", DecodeError<Hello>({0x26}), "proto: illegal wireType 6"},
      {"unknown wire type 7", DecodeError<Hello>({0x27}), "proto: illegal wireType 7"},
      {"packed block indexes", DecodeError<FileDownloadProgressUpdate>({0x22, 0x02, 0x00, 0x05}),
       "proto: wrong wireType = 2 for field BlockIndexes"},
      {"string as varint", DecodeError<FileInfo>({0x08, 0x01}),
       "proto: wrong wireType = 0 for field Name"},
      {"blocks as varint", DecodeError<FileInfo>({0x80, 0x01, 0x00}),
       "proto: wrong wireType = 0 for field Blocks"},
      {"id as fixed64", DecodeError<Request>({0x09, 0, 0, 0, 0, 0, 0, 0, 0}),
       "proto: wrong wireType = 1 for field ID"},
      {"index id as bytes", DecodeError<Device>({0x42, 0x00}),
       "proto: wrong wireType = 2 for field IndexID"},
      {"negative tag", DecodeError<Ping>({0xF8, 0xFF, 0xFF, 0xFF, 0x7F}),
       "proto: Ping: illegal tag -1 (wire type 0)"},
      {"tag 0 with wire type 2", DecodeError<Close>({0x02}),
       "proto: Close: illegal tag 0 (wire type 2)"},
      {"eleven-byte varint", DecodeError<Request>(eleven), "proto: integer overflow"},
      {"ten continuation bytes", DecodeError<Request>(Concat({{0x08}, Bytes(10, 0x80)})),
       "proto: integer overflow"},
      {"overlong key", DecodeError<Ping>(Bytes(11, 0x80)), "proto: integer overflow"},
      {"key cut short", DecodeError<Hello>({0x80}), "unexpected EOF"},
      {"value missing", DecodeError<Request>({0x08}), "unexpected EOF"},
      {"length 2^31-1 in short input", DecodeError<Hello>({0x0A, 0xFF, 0xFF, 0xFF, 0xFF, 0x07}),
       "unexpected EOF"},
      {"length 2^31", DecodeError<Hello>({0x0A, 0x80, 0x80, 0x80, 0x80, 0x08}),
       "proto: negative length found during unmarshaling"},
      {"length 2^64-1", DecodeError<Hello>(Concat({{0x0A}, Bytes(9, 0xFF), {0x01}})),
       "proto: negative length found during unmarshaling"},
      {"text runs past the end", DecodeError<Hello>({0x0A, 0x05, 'a', 'b'}), "unexpected EOF"},
      {"device id of 31 bytes", DecodeError<Device>(Concat({{0x0A, 0x1F}, Bytes(31, 1)})),
       "not enough data"},
      {"inner message names itself", DecodeError<Index>({0x12, 0x05, 0x82, 0x01, 0x02, 0x00, 0x00}),
       "proto: BlockInfo: illegal tag 0 (wire type 0)"},
      {"unknown fixed64 cut short", DecodeError<Hello>({0x21, 1, 2, 3}), "unexpected EOF"},
      {"unknown fixed32 cut short", DecodeError<Hello>({0x25, 1, 2, 3}), "unexpected EOF"},
      {"unknown bytes cut short", DecodeError<Hello>({0x22, 0x03, 1}), "unexpected EOF"},
      {"unknown length 2^31", DecodeError<Hello>({0x22, 0x80, 0x80, 0x80, 0x80, 0x08}),
       "proto: negative length found during unmarshaling"},
      {"unclosed group", DecodeError<Hello>({0x23, 0x08, 0x01}), "unexpected EOF"},
      {"bad wire type inside group", DecodeError<Hello>({0x23, 0x0E, 0x24}),
       "proto: illegal wireType 6"},
  };
  // EXPECT lets the loop go on after a mismatch, so one run reports each message that differs.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

TEST(Decoding, SkipsUnknownFieldsAndGroups) {
  struct Case {
    std::string name;
    Bytes in;
  };
  // Hello has no field 4, the number behind keys such as 0x21 and 0x25. 0x23 opens a group and
  // 0x24 closes it; 0x5C is the end key of field 11 and closes the group too, so the skipper goes
  // by depth and not by matching field numbers.
  const Case cases[] = {
      {"varint field 99", {0x98, 0x06, 0x01}},
      {"fixed64", {0x21, 1, 2, 3, 4, 5, 6, 7, 8}},
      {"fixed32", {0x25, 1, 2, 3, 4}},
      {"bytes", {0x22, 0x02, 0xFF, 0xFF}},
      {"group closed by another field's end key", {0x23, 0x08, 0x01, 0x5C}},
      {"nested groups", {0x23, 0x2B, 0x0A, 0x01, 0x00, 0x2C, 0x24}},
  };
  for (const auto& c : cases) {
    Hello h;
    // The unknown field sits between two known ones.
    Bytes in = Concat({{0x0A, 0x01, 'x'}, c.in, {0x12, 0x01, 'y'}});
    EXPECT_FALSE(h.Unmarshal(in)) << c.name << ": " << h.Unmarshal(in).message();
    EXPECT_EQ(h.DeviceName, "x") << c.name;
    EXPECT_EQ(h.ClientName, "y") << c.name;
    // Unknown fields are not kept for passing on: decoding and encoding again leaves just the two
    // known ones.
    EXPECT_EQ(Encode(h), (Bytes{0x0A, 0x01, 'x', 0x12, 0x01, 'y'})) << "unknown fields dropped";

    // Ping must skip the whole input, including the two fields that Hello knows.
    Ping p;
    EXPECT_FALSE(p.Unmarshal(in)) << c.name;
  }

  // Deep nesting is counted, not recursed into.
  Bytes deep(200000, 0x23);
  // There are 200000 start keys followed by as many end keys. The whole run counts as one skipped
  // field, and with a single end key removed the outermost group stays open, which ends in an EOF
  // error.
  deep.insert(deep.end(), 200000, 0x24);
  Ping p;
  EXPECT_FALSE(p.Unmarshal(deep));
  EXPECT_EQ(skipBep(deep).value(), deep.size());
  deep.pop_back();
  EXPECT_EQ(p.Unmarshal(deep).message(), "unexpected EOF");

  // The truncated file record reads stored records by skipping field 16 like this.
  FileInfo f{.Name = "a", .Blocks = {BlockInfo{.Size = 3}}};
  Bytes stored = Encode(f);
  ASSERT_EQ(stored.size(), 10u);
  // The first five bytes are the name, 0A 01 61, and the empty version, 4A 00. Skipping from there
  // must consume the block field exactly: two bytes of key, one of length and two of content.
  EXPECT_EQ(skipBep(Bytes(stored.begin() + 5, stored.end())).value(), 5u);  // 82 01 02 10 03
}

TEST(Decoding, MergesIntoTheRecord) {
  FileInfo f{.Name = "a",
             .Size = 10,
             .Version = {.Counters = {{ShortID(1), 1}}},
             .Blocks = {BlockInfo{.Size = 10}}};
  // Unmarshal does not clear its target. Decoding the same bytes twice replaces the name and size
  // but appends to the lists, so a caller who wants just the new content must start from a fresh
  // record.
  Bytes b = Encode(f);
  FileInfo twice;
  ASSERT_FALSE(twice.Unmarshal(b));
  ASSERT_FALSE(twice.Unmarshal(b));
  EXPECT_EQ(twice.Name, "a");
  EXPECT_EQ(twice.Size, 10);
  EXPECT_EQ(twice.Blocks.size(), 2u);
  EXPECT_EQ(twice.Version.Counters.size(), 2u);

  // A field repeated in one input: the later scalar or text wins, both versions' counters
  // are kept in input order.
  Bytes repeated = Concat(
      {Encode(f),
       Encode(FileInfo{.Name = "b", .Size = 20, .Version = {.Counters = {{ShortID(2), 5}}}})});
  FileInfo r;
  ASSERT_FALSE(r.Unmarshal(repeated));
  EXPECT_EQ(r.Name, "b");
  EXPECT_EQ(r.Size, 20);
  EXPECT_EQ(r.Version, (Vector{.Counters = {{ShortID(1), 1}, {ShortID(2), 5}}}));

  // Scalars of 32 bits take the low bits of a longer varint; a bool any nonzero low bits.
  FileInfo low;
  // 0x58 is the key of ModifiedNs and 0x30 that of Deleted. The first value is 1 + 16 * 2^28 =
  // 2^32 + 1, which leaves 1 in the low 32 bits; the second is 2^32, which leaves 0.
  ASSERT_FALSE(
      low.Unmarshal(Bytes{0x58, 0x81, 0x80, 0x80, 0x80, 0x10, 0x30, 0x80, 0x80, 0x80, 0x80, 0x10}));
  EXPECT_EQ(low.ModifiedNs, 1);
  EXPECT_FALSE(low.Deleted);  // 2^32: the low 32 bits are zero
}

TEST(Decoding, DeviceIDTakesFirst32Bytes) {
  // The length 0x21 is 33, and the final zero byte is ignored. One byte fewer than 32 is an error
  // instead.
  Bytes in = Concat({{0x0A, 0x21}, Bytes(32, 0xFF), {0x00}});
  Device d;
  ASSERT_FALSE(d.Unmarshal(in));
  EXPECT_EQ(d.ID, LocalDeviceID);
}

// count copies of an element's bytes.
Bytes Repeat(const Bytes& element, size_t count) {
  Bytes out;
  out.reserve(element.size() * count);
  for (size_t i = 0; i < count; i++) out.insert(out.end(), element.begin(), element.end());
  return out;
}

// The element count from which a message made only of empty elements of size record_size,
// each element_len bytes on the wire, passes its budget.
size_t FirstOverBudget(size_t element_len, size_t record_size) {
  // n * record_size > 8 * n * element_len + 16 MiB
  return static_cast<size_t>(kDecodeBudgetBase) / (record_size - 8 * element_len) + 1;
}

TEST(Decoding, MemoryBudgetOfOneMessage) {
  // Each list made of empty elements costs far more in memory than on the wire. Just below
  // the budget the message decodes; just past it decoding stops with ErrDecodeBudget.
  struct Case {
    const char* what;
    Bytes element;  // one empty list element, key included
    size_t record_size;
    std::function<Error(const Bytes&)> decode;
  };
  // Each closure owns its record and keeps it between calls, so the second decode of a case adds
  // to the lists the first one filled. std::function hides the differing record types behind one
  // signature.
  auto decode = [](auto record) {
    return [record](const Bytes& in) mutable { return record.Unmarshal(in); };
  };
  // (An empty counter costs exactly 8 times its two bytes, so counters alone stay within it.)
  std::vector<Case> cases = {
      {"index of empty files", {0x12, 0x00}, sizeof(FileInfo), decode(Index{})},
      {"index update of empty files", {0x12, 0x00}, sizeof(FileInfo), decode(IndexUpdate{})},
      {"file of empty blocks", {0x82, 0x01, 0x00}, sizeof(BlockInfo), decode(FileInfo{})},
      {"cluster config of empty folders", {0x0A, 0x00}, sizeof(Folder), decode(ClusterConfig{})},
      {"folder of empty devices", {0x82, 0x01, 0x00}, sizeof(Device), decode(Folder{})},
      {"device of empty addresses", {0x1A, 0x00}, sizeof(std::string), decode(Device{})},
      {"progress of empty updates", {0x12, 0x00}, sizeof(FileDownloadProgressUpdate),
       decode(DownloadProgress{})},
  };
  for (auto& tc : cases) {
    // Testing one element on either side of the limit pins the formula exactly; a wrong factor or
    // a missed charge would move the boundary.
    const size_t over = FirstOverBudget(tc.element.size(), tc.record_size);
    EXPECT_FALSE(tc.decode(Repeat(tc.element, over - 1))) << tc.what;
    Error err = tc.decode(Repeat(tc.element, over));
    EXPECT_TRUE(err.Is(ErrDecodeBudget)) << tc.what << ": " << err.message();
  }

  // Nested lists share one budget: a cluster config of folders holding empty devices.
  const size_t devices = FirstOverBudget(3, sizeof(Device)) / 4 + 1;
  Bytes folder = Repeat({0x82, 0x01, 0x00}, devices);
  Bytes field = {0x0A};
  // Writes the folder's length as a varint by hand, low 7 bits first, with 0x80 set while more
  // follow; 300 would become 0xAC 0x02. A length of zero would write no byte at all, but the
  // folder is never empty here.
  for (size_t n = folder.size(); n > 0; n >>= 7) field.push_back(uint8_t((n & 0x7F) | (n > 0x7F ? 0x80 : 0)));
  field.insert(field.end(), folder.begin(), folder.end());
  ClusterConfig cc;
  EXPECT_TRUE(cc.Unmarshal(Repeat(field, 5)).Is(ErrDecodeBudget));

  // The limit never passes 1 GiB, and starts at 16 MiB.
  EXPECT_EQ(DecodeBudget(0), kDecodeBudgetBase);
  EXPECT_EQ(DecodeBudget(1000), 8000 + kDecodeBudgetBase);
  // Eight times 500 MiB is 4000 MiB, far above the cap, so the cap is returned.
  EXPECT_EQ(DecodeBudget(size_t{500} << 20), kDecodeBudgetMax);
}

TEST(Decoding, RealisticIndexFitsItsBudget) {
  // Records with names, versions and hashed blocks are far from the limit.
  Index idx{.Folder = "default"};
  // Guards against a budget so tight that ordinary data fails: 20000 files, each with a name, a
  // version counter and a block with a 32-byte hash, must decode in one message.
  for (int i = 0; i < 20000; i++) {
    FileInfo f{.Name = "d/" + std::to_string(i), .Size = 1, .Version = {{{ShortID(1), 1}}}};
    f.Blocks.push_back(BlockInfo{.Size = 1, .Hash = Bytes(32, 1)});
    idx.Files.push_back(std::move(f));
  }
  Index back;
  Error err = back.Unmarshal(Encode(idx));
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(back, idx);
}

TEST(Encoding, PrimitiveHelpers) {
  EXPECT_EQ(sovBep(0), 1u);
  EXPECT_EQ(sovBep(127), 1u);
  EXPECT_EQ(sovBep(128), 2u);
  EXPECT_EQ(sovBep(~uint64_t{0}), 10u);
  // The size agrees with what the encoder writes at every bit width, both sides of it.
  for (int bits = 1; bits <= 64; bits++) {
    // A shift by 64 is undefined for a 64-bit value, so the full width is handled apart.
    const uint64_t top = bits == 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1;
    // For 8 bits the values are 255, 127 and 128: the largest of this width, the largest of the
    // width below and the smallest of this width. The | 1 keeps the middle value from being 0 at a
    // width of 1.
    for (uint64_t v : {top, top >> 1 | 1, uint64_t{1} << (bits - 1)}) {
      Bytes out(10);
      EXPECT_EQ(sovBep(v), encodeVarintBep(out, 0, v)) << v;
    }
  }
  Bytes buf(12);
  // The result is the position after the varint, not its length: starting at 1, the two bytes of
  // 300 end at 3. 300 is 2 * 128 + 44, and 44 with the continuation bit is 0xAC.
  EXPECT_EQ(encodeVarintBep(buf, 1, 300), 3u);
  EXPECT_EQ(buf[1], 0xAC);
  EXPECT_EQ(buf[2], 0x02);
}

TEST(Messages, TextForm) {
  // ClientVersion is left empty and does not appear in the text, and the line break is escaped so
  // that the output stays on one line.
  Hello h{.DeviceName = "a", .ClientName = "b\n"};
  EXPECT_EQ(h.String(), "device_name:\"a\" client_name:\"b\\n\"");
  Header hd{.Type = messageTypeClose};
  EXPECT_EQ(hd.String(), "type:CLOSE");
  EXPECT_EQ(Ping{}.String(), "");
}

}  // namespace
}  // namespace qm::protocol
