// links: qm_protocol qm::protobuf
// Encoding and decoding beside the Protocol Buffers library's generated code for the same
// schema (lib/protocol/testdata/bep.proto, compiled with protoc --cpp_out in the bench build):
// an Index of 1,000 file records with 8 blocks each, and one such record, fresh and into a
// reused buffer. Each of our figures carries "x_protobuf", the library's time for the same
// work divided by ours, measured in alternation with ours (above 1: we are faster).
#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "bep.pb.h"
#include "protocol/messages.h"

namespace {

using qm::protocol::BlockInfo;
using qm::protocol::FileInfo;
using qm::protocol::Index;

constexpr int kFiles = 1000;
constexpr int kBlocks = 8;

FileInfo MakeFile(int i) {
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
  return f;
}

const Index& TheIndex() {
  static const Index idx = [] {
    Index idx{.Folder = "default-folder"};
    for (int i = 0; i < kFiles; i++) idx.Files.push_back(MakeFile(i));
    return idx;
  }();
  return idx;
}

const FileInfo& TheFile() {
  static const FileInfo f = MakeFile(7);
  return f;
}

// The library's records holding the same values: our bytes are its bytes for them.
template <typename PB, typename Ours>
PB ToLibrary(const Ours& ours) {
  PB m;
  auto buf = ours.Marshal().value();
  if (!m.ParseFromArray(buf.data(), static_cast<int>(buf.size()))) std::abort();
  return m;
}

// Runs ours and the anchor in alternating batches, so that both meet the same machine load;
// the benchmark's time is ours alone. Reports bytes, records and the ratio.
void Compare(benchmark::State& state, size_t bytes, int records, const std::function<void()>& ours,
             const std::function<void()>& anchor) {
  using Clock = std::chrono::steady_clock;
  const int batch = records == 1 ? 64 : 1;
  double ours_ns = 0, anchor_ns = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    for (int i = 0; i < batch; i++) ours();
    auto t1 = Clock::now();
    for (int i = 0; i < batch; i++) anchor();
    auto t2 = Clock::now();
    const double o = std::chrono::duration<double>(t1 - t0).count();
    ours_ns += o;
    anchor_ns += std::chrono::duration<double>(t2 - t1).count();
    state.SetIterationTime(o / batch);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(bytes));
  state.counters["records/s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * records, benchmark::Counter::kIsRate);
  state.counters["x_protobuf"] = anchor_ns / ours_ns;
}

template <typename Ours, typename PB>
void EncodeFresh(benchmark::State& state, const Ours& ours, int records) {
  const PB lib = ToLibrary<PB>(ours);
  Compare(
      state, ours.ProtoSize(), records,
      [&] {
        auto buf = ours.Marshal();
        benchmark::DoNotOptimize(buf->data());
      },
      [&] {
        std::string out = lib.SerializeAsString();
        benchmark::DoNotOptimize(out.data());
      });
}

template <typename Ours, typename PB>
void EncodeReused(benchmark::State& state, const Ours& ours, int records) {
  const PB lib = ToLibrary<PB>(ours);
  std::vector<uint8_t> buf(ours.ProtoSize() + 64);
  std::vector<uint8_t> lib_buf(buf.size());
  Compare(
      state, ours.ProtoSize(), records,
      [&] {
        auto n = ours.MarshalTo(buf);
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(buf.data());
      },
      [&] {
        // The library sizes the tree and writes it into the caller's buffer.
        const size_t n = lib.ByteSizeLong();
        lib.SerializeWithCachedSizesToArray(lib_buf.data());
        benchmark::DoNotOptimize(n);
        benchmark::DoNotOptimize(lib_buf.data());
      });
}

template <typename Ours, typename PB>
void Decode(benchmark::State& state, const Ours& ours, int records) {
  const std::vector<uint8_t> buf = ours.Marshal().value();
  Compare(
      state, buf.size(), records,
      [&] {
        Ours m;
        if (m.Unmarshal(buf)) std::abort();
        benchmark::DoNotOptimize(&m);
      },
      [&] {
        PB m;
        if (!m.ParseFromArray(buf.data(), static_cast<int>(buf.size()))) std::abort();
        benchmark::DoNotOptimize(&m);
      });
}

void BM_EncodeIndex(benchmark::State& s) { EncodeFresh<Index, protocol::Index>(s, TheIndex(), kFiles); }
void BM_EncodeIndexReused(benchmark::State& s) {
  EncodeReused<Index, protocol::Index>(s, TheIndex(), kFiles);
}
void BM_DecodeIndex(benchmark::State& s) { Decode<Index, protocol::Index>(s, TheIndex(), kFiles); }
void BM_EncodeFileInfo(benchmark::State& s) {
  EncodeFresh<FileInfo, protocol::FileInfo>(s, TheFile(), 1);
}
void BM_EncodeFileInfoReused(benchmark::State& s) {
  EncodeReused<FileInfo, protocol::FileInfo>(s, TheFile(), 1);
}
void BM_DecodeFileInfo(benchmark::State& s) {
  Decode<FileInfo, protocol::FileInfo>(s, TheFile(), 1);
}
BENCHMARK(BM_EncodeIndex)->UseManualTime();
BENCHMARK(BM_EncodeIndexReused)->UseManualTime();
BENCHMARK(BM_DecodeIndex)->UseManualTime();
BENCHMARK(BM_EncodeFileInfo)->UseManualTime();
BENCHMARK(BM_EncodeFileInfoReused)->UseManualTime();
BENCHMARK(BM_DecodeFileInfo)->UseManualTime();

}  // namespace
