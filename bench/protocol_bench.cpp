// links: qm_protocol protobuf
// Encoding and decoding an Index of 1000 file records with 8 blocks each: our codec beside
// the Protocol Buffers library on the same records. The library runs with dynamic messages
// built from lib/protocol/testdata/bep.proto (compiled by protoc at start), its reflection
// path; generated code would be faster than that.
#include <benchmark/benchmark.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/dynamic_message.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "protocol/messages.h"

extern "C" char** environ;

namespace {

namespace pb = google::protobuf;
using qm::protocol::BlockInfo;
using qm::protocol::FileInfo;
using qm::protocol::Index;

constexpr int kFiles = 1000;
constexpr int kBlocks = 8;

Index MakeIndex() {
  Index idx{.Folder = "default-folder"};
  for (int i = 0; i < kFiles; i++) {
    FileInfo f{.Name = "some/directory/file-" + std::to_string(i) + ".dat",
               .Size = int64_t{kBlocks} * qm::protocol::kBlockSize,
               .Permissions = 0644,
               .ModifiedS = 1700000000 + i,
               .ModifiedNs = 123456789,
               .Version = {.Counters = {{qm::protocol::ShortID(0x1234567890ABCDEF), 3},
                                        {qm::protocol::ShortID(0xFEDCBA0987654321), 7}}},
               .Sequence = 100000 + i};
    for (int b = 0; b < kBlocks; b++) {
      std::vector<uint8_t> hash(32);
      for (int k = 0; k < 32; k++) hash[k] = static_cast<uint8_t>(i * 31 + b * 7 + k);
      f.Blocks.push_back(BlockInfo{.Offset = int64_t{b} * qm::protocol::kBlockSize,
                                   .Size = qm::protocol::kBlockSize,
                                   .Hash = std::move(hash)});
    }
    idx.Files.push_back(std::move(f));
  }
  return idx;
}

const Index& TheIndex() {
  static const Index idx = MakeIndex();
  return idx;
}

void Report(benchmark::State& state, size_t bytes) {
  state.SetItemsProcessed(state.iterations() * kFiles);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
  state.counters["records/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * kFiles,
                                                   benchmark::Counter::kIsRate);
}

void BM_OursEncodeIndex(benchmark::State& state) {
  const Index& idx = TheIndex();
  size_t bytes = 0;
  for (auto _ : state) {
    auto buf = idx.Marshal();
    bytes = buf->size();
    benchmark::DoNotOptimize(buf->data());
  }
  Report(state, bytes);
}
BENCHMARK(BM_OursEncodeIndex);

void BM_OursDecodeIndex(benchmark::State& state) {
  const std::vector<uint8_t> buf = TheIndex().Marshal().value();
  for (auto _ : state) {
    Index idx;
    if (idx.Unmarshal(buf)) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(idx.Files.data());
  }
  Report(state, buf.size());
}
BENCHMARK(BM_OursDecodeIndex);

// The library's side: the schema compiled at start, the same records filled in by reflection.
class Library {
 public:
  Library() {
    const std::filesystem::path here = std::filesystem::path(__FILE__).parent_path();
    const std::string testdata = (here / "../lib/protocol/testdata").lexically_normal().string();
    char dir_template[] = "/tmp/qm-bench-XXXXXX";
    const char* dir = ::mkdtemp(dir_template);
    if (dir == nullptr) return;
    const std::string out = std::string(dir) + "/bep.desc";
    const std::string out_arg = "--descriptor_set_out=" + out;
    const std::string path_arg = "--proto_path=" + testdata;
    const char* argv[] = {"protoc", out_arg.c_str(), path_arg.c_str(), "bep.proto", nullptr};
    pid_t pid;
    int status = -1;
    if (::posix_spawnp(&pid, "protoc", nullptr, nullptr, const_cast<char* const*>(argv), environ) ==
        0) {
      ::waitpid(pid, &status, 0);
    }
    pb::FileDescriptorSet set;
    if (status == 0) {
      std::ifstream in(out, std::ios::binary);
      set.ParseFromIstream(&in);
    }
    std::filesystem::remove_all(dir);
    for (const auto& file : set.file()) file_ = pool_.BuildFile(file);
  }

  bool ok() const { return file_ != nullptr; }
  std::unique_ptr<pb::Message> New(const char* name) {
    return std::unique_ptr<pb::Message>(
        factory_.GetPrototype(file_->FindMessageTypeByName(name))->New());
  }

  // The library's Index holding the same records as ours.
  std::unique_ptr<pb::Message> Convert(const Index& idx) {
    // Our bytes are the library's bytes for these records; parsing them builds the same tree
    // that setting every field would.
    auto m = New("Index");
    auto buf = idx.Marshal().value();
    m->ParseFromArray(buf.data(), static_cast<int>(buf.size()));
    return m;
  }

 private:
  pb::DescriptorPool pool_;
  const pb::FileDescriptor* file_ = nullptr;
  pb::DynamicMessageFactory factory_;
};

Library& TheLibrary() {
  static Library lib;
  return lib;
}

void BM_LibraryEncodeIndex(benchmark::State& state) {
  if (!TheLibrary().ok()) return state.SkipWithError("protoc or the schema is missing");
  auto m = TheLibrary().Convert(TheIndex());
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out = m->SerializeAsString();
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  Report(state, bytes);
}
BENCHMARK(BM_LibraryEncodeIndex);

void BM_LibraryDecodeIndex(benchmark::State& state) {
  if (!TheLibrary().ok()) return state.SkipWithError("protoc or the schema is missing");
  const std::vector<uint8_t> buf = TheIndex().Marshal().value();
  auto m = TheLibrary().New("Index");
  for (auto _ : state) {
    m->Clear();
    if (!m->ParseFromArray(buf.data(), static_cast<int>(buf.size()))) {
      state.SkipWithError("decode failed");
    }
    benchmark::DoNotOptimize(m.get());
  }
  Report(state, buf.size());
}
BENCHMARK(BM_LibraryDecodeIndex);

}  // namespace
