/*
 * Turns input into a list of fixed-size blocks with SHA-256 hashes, and compares, splits or
 * verifies such lists. The file entry points open the file and hand it to one helper, which takes
 * the size and modification time, runs the block cutter over the contents, then takes both again
 * and refuses the list if either moved. In-memory data goes through the same cutter behind a small
 * reader, so both sources follow the same rules for short reads and empty input. The cutter keeps
 * a read buffer per thread, so hashers on different threads do not share it.
 */
#include "scanner/blocks.h"

#include <fcntl.h>

#include <cerrno>

#include "scanner/debug.h"
#include "sha256/sha256.h"
#include "util/format.h"
#include "util/panic.h"

namespace qm::scanner {

// The logger is a function-local static, so it is built on first call, even when that call comes
// from another static's initializer.
const logger::Logger& l() {
  static const logger::Logger fl =
      logger::NewPackageFacility("scanner", "File change detection and hashing");
  return fl;
}
namespace {
// Registered when the program starts, so the facility is listed (and its switch set) from the
// beginning rather than at first use.
[[maybe_unused]] const bool kFacilityRegistered = (l(), true);
}  // namespace

const Error ErrChangedDuringHashing("file changed during hashing");

namespace {

// Reads of up to a whole block at a time keep the system calls per block few.
constexpr size_t kCopyBuffer = 128 << 10;

// Passing the first size as the hint bounds the read: a file that keeps growing ends at its old
// size and is then refused by the second Stat.
qm::Result<std::vector<BlockInfo>> HashOpenFile(fs::File& f, int block_size, Counter* counter) {
  auto before = f.Stat();
  if (!before) {
    l().Debugln("stat before:", before.error());
    return Unexpected(before.error());
  }
  Reader r = [&f](std::span<uint8_t> buf) { return f.Read(buf); };
  auto blocks = Blocks(r, block_size, before->Size(), counter);
  if (!blocks) {
    l().Debugln("blocks:", blocks.error());
    return blocks;
  }
  auto after = f.Stat();
  if (!after) {
    l().Debugln("stat after:", after.error());
    return Unexpected(after.error());
  }
  // A rewrite of equal length shows only in the modification time, so both values are compared.
  if (after->Size() != before->Size() || after->ModTime() != before->ModTime()) {
    return Unexpected(ErrChangedDuringHashing);
  }
  return blocks;
}

}  // namespace

qm::Result<std::vector<BlockInfo>> Blocks(const Reader& r, int block_size, int64_t size_hint,
                                          Counter* counter) {
  // Checked first because the size is a divisor below and bounds the inner loop.
  if (block_size <= 0) Panicf("bug: block size %d", block_size);
  auto hf = sha256::New();
  std::vector<BlockInfo> blocks;
  // Negative means no limit, zero means stop, and positive counts the bytes still allowed; the
  // checks for > 0 below keep -1 from ever being changed.
  int64_t remaining = -1;  // no limit
  if (size_hint >= 0) {
    remaining = size_hint;
    blocks.reserve(size_hint / block_size + 1);
  }
  // One buffer per thread, kept: a fresh one per file costs a zero fill (and, at this size,
  // an mmap and its page faults) that is a tenth of the time of hashing a small file.
  thread_local std::vector<uint8_t> buffer;
  const size_t buf_size = std::min<size_t>(kCopyBuffer, block_size);
  // The buffer only grows, so it may be larger than this call needs; the span limits it to
  // buf_size.
  if (buffer.size() < buf_size) buffer.resize(buf_size);
  std::span<uint8_t> buf(buffer.data(), buf_size);
  int64_t offset = 0;
  for (;;) {
    // One block: read until it is full or the input ends, so that short reads of the source
    // never make short blocks in the middle of the list.
    int64_t in_block = 0;
    while (in_block < block_size && remaining != 0) {
      // With a block size of 300000 the reads ask for 131072, 131072 and then 37856 bytes, so no
      // read crosses into the next block.
      size_t want = std::min<int64_t>(buf.size(), block_size - in_block);
      if (remaining > 0) want = std::min<int64_t>(want, remaining);
      auto n = r(std::span<uint8_t>(buf.data(), want));
      if (!n) return Unexpected(n.error());
      if (*n == 0) break;
      hf->Write(std::span<const uint8_t>(buf.data(), *n));
      in_block += static_cast<int64_t>(*n);
      if (remaining > 0) remaining -= static_cast<int64_t>(*n);
    }
    // Input that ended exactly on a block boundary gets no empty block at its end.
    if (in_block == 0) break;
    if (counter) counter->Update(in_block);
    sha256::Digest d = hf->Sum();
    blocks.push_back({offset, static_cast<int32_t>(in_block), {d.begin(), d.end()}});
    offset += in_block;
    hf->Reset();
    // A short block means the input or the limit ran out, so the reader is not asked again.
    if (in_block < block_size) break;
  }
  // The counter is not called for this placeholder block.
  if (blocks.empty()) {
    blocks.push_back({0, 0, {SHA256OfNothing.begin(), SHA256OfNothing.end()}});
  }
  return blocks;
}

qm::Result<std::vector<BlockInfo>> Blocks(std::string_view data, int block_size, Counter* counter) {
  size_t pos = 0;
  Reader r = [&](std::span<uint8_t> buf) -> qm::Result<size_t> {
    size_t n = std::min(buf.size(), data.size() - pos);
    std::copy_n(data.data() + pos, n, buf.data());
    pos += n;
    return n;
  };
  return Blocks(r, block_size, -1, counter);
}

qm::Result<std::vector<BlockInfo>> HashFile(std::string_view path, int block_size,
                                            Counter* counter) {
  std::string p(path);
  // Nothing here stops open from following links, unlike the rooted forms.
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    Error err = Error::PathError("open", p, errno);
    l().Debugln("open:", err);
    return Unexpected(err);
  }
  fs::File f(fd, p);
  return HashOpenFile(f, block_size, counter);
}

qm::Result<std::vector<BlockInfo>> HashFile(const fs::Root& root, std::string_view name,
                                            int block_size, Counter* counter) {
  auto f = root.Open(name);
  if (!f) {
    l().Debugln("open:", f.error());
    return Unexpected(f.error());
  }
  return HashOpenFile(*f, block_size, counter);
}

qm::Result<std::vector<BlockInfo>> HashFile(const fs::Root& root, std::string_view name,
                                            int block_size, Counter* counter,
                                            fs::ParentCache& dirs) {
  auto f = root.Open(name, dirs);
  if (!f) {
    l().Debugln("open:", f.error());
    return Unexpected(f.error());
  }
  return HashOpenFile(*f, block_size, counter);
}

void PopulateOffsets(std::vector<BlockInfo>& blocks) {
  int64_t offset = 0;
  for (BlockInfo& b : blocks) {
    b.Offset = offset;
    offset += b.Size;
  }
}

// Entries are copied from tgt, so they carry the target's offsets and sizes. For source a, b and
// target b, a nothing matches by index, and both blocks are needed.
BlockDiffResult BlockDiff(const std::vector<BlockInfo>& src, const std::vector<BlockInfo>& tgt) {
  BlockDiffResult res;
  if (tgt.empty()) return res;
  if (src.empty()) {
    res.need = tgt;
    return res;
  }
  for (size_t i = 0; i < tgt.size(); i++) {
    if (i < src.size() && src[i].Hash == tgt[i].Hash) {
      res.have.push_back(tgt[i]);
    } else {
      res.need.push_back(tgt[i]);
    }
  }
  return res;
}

VerifyResult VerifyBuffer(std::span<const uint8_t> data, const BlockInfo& block) {
  // A negative Size turns into a huge number in the cast, so the second test rejects it
  // explicitly.
  if (data.size() != static_cast<size_t>(block.Size) || block.Size < 0) {
    return {{}, Errorf("length mismatch %d != %d", data.size(), block.Size)};
  }
  sha256::Digest d = sha256::Sum256(data);
  std::vector<uint8_t> hash(d.begin(), d.end());
  if (hash != block.Hash) {
    return {hash, Errorf("hash mismatch %s != %s", HexEncode(hash), HexEncode(block.Hash))};
  }
  return {hash, {}};
}

bool BlocksEqual(const std::vector<BlockInfo>& a, const std::vector<BlockInfo>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (a[i].Hash != b[i].Hash) return false;
  }
  return true;
}

}  // namespace qm::scanner
