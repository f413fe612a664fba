// Our codec against the Protocol Buffers library, driven by the schema in testdata/bep.proto:
// random records of every type must cross both ways to equal values and to equal bytes. The
// deliberate differences are asserted at the end.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/message.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>

#include "protocol/messages.h"

namespace qm::protocol {
namespace {

namespace pb = google::protobuf;
using Bytes = std::vector<uint8_t>;

template <typename T>
concept Msg = requires {
  T::kSchemaName;
};

template <typename T>
constexpr bool kIsScalar = std::is_integral_v<T> || std::is_enum_v<T> ||
                           std::is_same_v<T, ShortID> || std::is_same_v<T, IndexID>;

extern "C" char** environ;

// The schema compiled by protoc into a descriptor set, loaded into a pool of our own.
class Schema {
 public:
  Schema() {
    char dir_template[] = "/tmp/qm-crosscheck-XXXXXX";
    const char* dir = ::mkdtemp(dir_template);
    if (dir == nullptr) {
      ADD_FAILURE() << "mkdtemp failed";
      return;
    }
    const std::string out = std::string(dir) + "/bep.desc";
    const std::string out_arg = "--descriptor_set_out=" + out;
    const std::string path_arg = std::string("--proto_path=") + QM_TESTDATA;
    const char* argv[] = {"protoc", out_arg.c_str(), path_arg.c_str(), "bep.proto", nullptr};
    pid_t pid;
    int status = -1;
    if (::posix_spawnp(&pid, "protoc", nullptr, nullptr, const_cast<char* const*>(argv), environ) ==
        0) {
      ::waitpid(pid, &status, 0);
    }
    EXPECT_EQ(status, 0) << "protoc failed";
    pb::FileDescriptorSet set;
    {
      std::ifstream in(out, std::ios::binary);
      EXPECT_TRUE(set.ParseFromIstream(&in));
    }
    std::filesystem::remove_all(dir);
    for (const auto& file : set.file()) file_ = pool_.BuildFile(file);
    EXPECT_NE(file_, nullptr);
  }
  bool ok() const { return file_ != nullptr; }
  const pb::Descriptor* Type(std::string_view name) const {
    const pb::Descriptor* d = file_->FindMessageTypeByName(std::string(name));
    EXPECT_NE(d, nullptr) << name;
    return d;
  }
  std::unique_ptr<pb::Message> New(std::string_view name) {
    return std::unique_ptr<pb::Message>(factory_.GetPrototype(Type(name))->New());
  }

 private:
  pb::DescriptorPool pool_;
  const pb::FileDescriptor* file_ = nullptr;
  pb::DynamicMessageFactory factory_;
};

Schema& TheSchema() {
  static Schema schema;
  return schema;
}

std::string AsString(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Copies one of our records into a library message, field by field.
struct ToLibrary {
  pb::Message* msg;

  const pb::FieldDescriptor* Field(int num) const {
    const pb::FieldDescriptor* f = msg->GetDescriptor()->FindFieldByNumber(num);
    EXPECT_NE(f, nullptr) << msg->GetDescriptor()->name() << " field " << num;
    return f;
  }
  template <typename T>
  void operator()(int num, const char*, const char*, const T& v) {
    const pb::Reflection* r = msg->GetReflection();
    const pb::FieldDescriptor* f = Field(num);
    if constexpr (std::is_same_v<T, bool>) {
      r->SetBool(msg, f, v);
    } else if constexpr (std::is_enum_v<T>) {
      r->SetEnumValue(msg, f, static_cast<int>(v));
    } else if constexpr (std::is_same_v<T, int32_t>) {
      r->SetInt32(msg, f, v);
    } else if constexpr (std::is_same_v<T, int64_t>) {
      r->SetInt64(msg, f, v);
    } else if constexpr (std::is_same_v<T, uint32_t>) {
      r->SetUInt32(msg, f, v);
    } else if constexpr (std::is_same_v<T, uint64_t> || std::is_same_v<T, ShortID> ||
                         std::is_same_v<T, IndexID>) {
      r->SetUInt64(msg, f, static_cast<uint64_t>(v));
    } else if constexpr (std::is_same_v<T, std::string>) {
      r->SetString(msg, f, v);
    } else if constexpr (std::is_same_v<T, Bytes>) {
      r->SetString(msg, f, AsString(v));
    } else if constexpr (std::is_same_v<T, DeviceID>) {
      r->SetString(msg, f, std::string(v.bytes().begin(), v.bytes().end()));
    } else if constexpr (Msg<T>) {
      ToLibrary inner{r->MutableMessage(msg, f)};
      T::Fields(v, inner);
    } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
      for (const auto& s : v) r->AddString(msg, f, s);
    } else if constexpr (std::is_same_v<T, std::vector<int32_t>>) {
      for (int32_t x : v) r->AddInt32(msg, f, x);
    } else {
      for (const auto& m : v) {
        ToLibrary inner{r->AddMessage(msg, f)};
        std::decay_t<decltype(m)>::Fields(m, inner);
      }
    }
  }
};

// Copies a library message into one of our records.
struct FromLibrary {
  const pb::Message* msg;

  template <typename T>
  void operator()(int num, const char*, const char*, T& v) {
    const pb::Reflection* r = msg->GetReflection();
    const pb::FieldDescriptor* f = msg->GetDescriptor()->FindFieldByNumber(num);
    if constexpr (std::is_same_v<T, bool>) {
      v = r->GetBool(*msg, f);
    } else if constexpr (std::is_enum_v<T>) {
      v = static_cast<T>(r->GetEnumValue(*msg, f));
    } else if constexpr (std::is_same_v<T, int32_t>) {
      v = r->GetInt32(*msg, f);
    } else if constexpr (std::is_same_v<T, int64_t>) {
      v = r->GetInt64(*msg, f);
    } else if constexpr (std::is_same_v<T, uint32_t>) {
      v = r->GetUInt32(*msg, f);
    } else if constexpr (std::is_same_v<T, uint64_t> || std::is_same_v<T, ShortID> ||
                         std::is_same_v<T, IndexID>) {
      v = T(r->GetUInt64(*msg, f));
    } else if constexpr (std::is_same_v<T, std::string>) {
      v = r->GetString(*msg, f);
    } else if constexpr (std::is_same_v<T, Bytes>) {
      std::string s = r->GetString(*msg, f);
      v.assign(s.begin(), s.end());
    } else if constexpr (std::is_same_v<T, DeviceID>) {
      std::string s = r->GetString(*msg, f);
      ASSERT_EQ(s.size(), 32u);
      v = DeviceIDFromBytes(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
    } else if constexpr (Msg<T>) {
      FromLibrary inner{&r->GetMessage(*msg, f)};
      T::Fields(v, inner);
    } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
      for (int i = 0; i < r->FieldSize(*msg, f); i++) v.push_back(r->GetRepeatedString(*msg, f, i));
    } else if constexpr (std::is_same_v<T, std::vector<int32_t>>) {
      for (int i = 0; i < r->FieldSize(*msg, f); i++) v.push_back(r->GetRepeatedInt32(*msg, f, i));
    } else {
      for (int i = 0; i < r->FieldSize(*msg, f); i++) {
        v.emplace_back();
        FromLibrary inner{&r->GetRepeatedMessage(*msg, f, i)};
        std::decay_t<decltype(v.back())>::Fields(v.back(), inner);
      }
    }
  }
};

// Fills a record with random values: zeros often (proto3 leaves them out), extremes sometimes.
struct Randomize {
  std::mt19937_64& rng;

  bool Chance(int in) { return rng() % in == 0; }
  uint64_t Number() {
    switch (rng() % 5) {
      case 0:
        return 0;
      case 1:
        return rng() % 128;
      case 2:
        return ~uint64_t{0} - rng() % 3;  // negative when signed
      default:
        return rng() >> (rng() % 64);
    }
  }
  std::string Text() {
    std::string s(rng() % 9, ' ');
    for (char& c : s) c = static_cast<char>(' ' + rng() % 95);  // the library checks UTF-8
    return s;
  }
  template <typename T>
  void operator()(int, const char*, const char*, T& v) {
    if constexpr (std::is_same_v<T, bool>) {
      v = Chance(2);
    } else if constexpr (std::is_enum_v<T>) {
      v = static_cast<T>(Chance(10) ? static_cast<int32_t>(Number())
                                    : static_cast<int32_t>(rng() % 4));
    } else if constexpr (kIsScalar<T>) {
      v = static_cast<T>(Number());
    } else if constexpr (std::is_same_v<T, std::string>) {
      v = Text();
    } else if constexpr (std::is_same_v<T, Bytes>) {
      v.resize(Chance(3) ? 0 : rng() % 40);
      for (auto& b : v) b = static_cast<uint8_t>(rng());
    } else if constexpr (std::is_same_v<T, DeviceID>) {
      std::array<uint8_t, 32> b{};
      if (!Chance(4)) {
        for (auto& x : b) x = static_cast<uint8_t>(rng());
      }
      v = DeviceID(b);
    } else if constexpr (Msg<T>) {
      if (!Chance(4)) T::Fields(v, *this);
    } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
      v.resize(rng() % 4);
      for (auto& s : v) s = Text();
    } else if constexpr (std::is_same_v<T, std::vector<int32_t>>) {
      v.resize(rng() % 5);
      for (auto& x : v) x = static_cast<int32_t>(Number());
    } else {
      v.resize(rng() % 4);
      for (auto& m : v) std::decay_t<decltype(m)>::Fields(m, *this);
    }
  }
};

template <typename T>
void CrossCheck(int rounds, uint64_t seed) {
  std::mt19937_64 rng(seed);
  int nonempty = 0;
  for (int i = 0; i < rounds; i++) {
    T ours;
    Randomize fill{rng};
    T::Fields(ours, fill);
    SCOPED_TRACE(std::string(T::kSchemaName) + " #" + std::to_string(i) + ": " + ours.String());

    Bytes our_bytes = ours.Marshal().value();
    auto lib = TheSchema().New(T::kSchemaName);
    ToLibrary to{lib.get()};
    T::Fields(ours, to);
    std::string lib_bytes = lib->SerializeAsString();

    // Our bytes, read by the library.
    auto parsed = TheSchema().New(T::kSchemaName);
    ASSERT_TRUE(parsed->ParseFromArray(our_bytes.data(), static_cast<int>(our_bytes.size())));
    T from_lib;
    FromLibrary from{parsed.get()};
    T::Fields(from_lib, from);
    ASSERT_EQ(from_lib, ours);
    EXPECT_EQ(parsed->SerializeAsString(), lib_bytes);

    // The library's bytes, read by us.
    T decoded;
    ASSERT_FALSE(decoded.Unmarshal(Bytes(lib_bytes.begin(), lib_bytes.end())));
    ASSERT_EQ(decoded, ours);

    // The library writes an embedded record that was set, even when empty, as we always do;
    // the case where it was never set is among the deliberate differences below.
    EXPECT_EQ(AsString(our_bytes), lib_bytes);
    if (!our_bytes.empty()) nonempty++;
  }
  // The comparison above must not have been vacuous.
  if constexpr (!std::is_same_v<T, Ping>) {
    EXPECT_GT(nonempty, rounds / 2);
  }
}

TEST(CrossCheck, EveryMessageAgreesWithTheLibrary) {
  ASSERT_TRUE(TheSchema().ok()) << "the schema did not compile (is protoc installed?)";
  const int kRounds = 300;
  CrossCheck<Hello>(kRounds, 1);
  CrossCheck<Header>(kRounds, 2);
  CrossCheck<ClusterConfig>(kRounds, 3);
  CrossCheck<Folder>(kRounds, 4);
  CrossCheck<Device>(kRounds, 5);
  CrossCheck<Index>(kRounds, 6);
  CrossCheck<IndexUpdate>(kRounds, 7);
  CrossCheck<FileInfo>(kRounds, 8);
  CrossCheck<BlockInfo>(kRounds, 9);
  CrossCheck<Vector>(kRounds, 10);
  CrossCheck<Counter>(kRounds, 11);
  CrossCheck<Request>(kRounds, 12);
  CrossCheck<Response>(kRounds, 13);
  CrossCheck<DownloadProgress>(kRounds, 14);
  CrossCheck<FileDownloadProgressUpdate>(kRounds, 15);
  CrossCheck<Ping>(kRounds, 16);
  CrossCheck<Close>(kRounds, 17);
}

std::string LibraryRoundTrip(std::string_view type, const Bytes& in, bool* ok) {
  auto m = TheSchema().New(type);
  *ok = m->ParseFromArray(in.data(), static_cast<int>(in.size()));
  return m->SerializeAsString();
}

// Where our format departs from the library's defaults, on purpose.
TEST(CrossCheck, DeliberateDifferences) {
  ASSERT_TRUE(TheSchema().ok()) << "the schema did not compile (is protoc installed?)";
  bool ok = false;

  // An embedded version that was never set: we always write it, the library leaves it out.
  EXPECT_EQ(FileInfo{.Name = "a"}.Marshal().value(), (Bytes{0x0A, 0x01, 'a', 0x4A, 0x00}));
  auto lib_file = TheSchema().New("FileInfo");
  lib_file->GetReflection()->SetString(lib_file.get(),
                                       lib_file->GetDescriptor()->FindFieldByNumber(1), "a");
  EXPECT_EQ(lib_file->SerializeAsString(),
            "\x0A\x01"
            "a");
  FileInfo from_lib;
  EXPECT_FALSE(from_lib.Unmarshal(Bytes{0x0A, 0x01, 'a'}));
  EXPECT_EQ(from_lib, FileInfo{.Name = "a"});

  // Packed block indexes: the library accepts them, we refuse them.
  auto packed = TheSchema().New("PackedFileDownloadProgressUpdate");
  packed->GetReflection()->AddInt32(packed.get(), packed->GetDescriptor()->FindFieldByNumber(4), 5);
  std::string packed_bytes = packed->SerializeAsString();
  Bytes packed_in(packed_bytes.begin(), packed_bytes.end());
  LibraryRoundTrip("FileDownloadProgressUpdate", packed_in, &ok);
  EXPECT_TRUE(ok);
  FileDownloadProgressUpdate u;
  EXPECT_EQ(u.Unmarshal(packed_in).message(), "proto: wrong wireType = 2 for field BlockIndexes");

  // Names are not checked for UTF-8 by us; the library refuses them in proto3 strings.
  Bytes bad_utf8{0x0A, 0x02, 0xC3, 0x28};
  FileInfo f;
  EXPECT_FALSE(f.Unmarshal(bad_utf8));
  EXPECT_EQ(f.Name, "\xC3\x28");
  LibraryRoundTrip("FileInfo", bad_utf8, &ok);
  EXPECT_FALSE(ok);

  // Unknown fields: the library keeps them for re-encoding, we drop them.
  Bytes unknown{0x0A, 0x01, 'a', 0x98, 0x06, 0x01};
  EXPECT_EQ(LibraryRoundTrip("Hello", unknown, &ok), AsString(unknown));
  Hello h;
  EXPECT_FALSE(h.Unmarshal(unknown));
  EXPECT_EQ(h.Marshal().value(), (Bytes{0x0A, 0x01, 'a'}));

  // A known field with the wrong wire type: an unknown field to the library, an error to us.
  Bytes wrong{0x08, 0x01};  // Hello's device_name as a varint
  EXPECT_EQ(LibraryRoundTrip("Hello", wrong, &ok), AsString(wrong));
  EXPECT_TRUE(ok);
  EXPECT_EQ(h.Unmarshal(wrong).message(), "proto: wrong wireType = 0 for field DeviceName");

  // The device ID is always 32 bytes on our side, even when zero; the library leaves an empty
  // bytes field out, so a peer's Device without an ID fails with us.
  EXPECT_EQ(Device{}.ProtoSize(), 34u);
  Device d;
  EXPECT_EQ(d.Unmarshal(Bytes{0x0A, 0x00}).message(), "not enough data");
}

}  // namespace
}  // namespace qm::protocol
