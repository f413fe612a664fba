// The file pipeline: handleFile plans a needed file, copiers fill its temporary file from
// local copies of its blocks, pullers fetch the rest from other devices.
#include <algorithm>
#include <set>
#include <tuple>

#include "model/model.h"
#include "model/rwfolder.h"
#include "scanner/blocks.h"
#include "scanner/tempname.h"
#include "util/format.h"

namespace qm::model {

namespace {

const Error errInsufficientSpace("insufficient space");
const Error errInvalidBlockSize("invalid block size");

bool blockSizeValid(const BlockInfo& b) { return b.Size >= 0 && b.Size <= kPullBlockSize; }

std::string hexOf(std::span<const uint8_t> b) { return fmt::format("{:02x}", fmt::join(b, "")); }

// Hands the state to the finisher when the file is complete or failed. Any other hand-over
// would find nothing to close, and each costs the finisher a wake-up per block; the stage
// that settles a file's last block, or fails it, always gets here afterwards. A complete
// file's descriptor work is done here, beside the other stages, rather than by the finisher.
void handOver(const Chan<std::shared_ptr<sharedPullerState>>& out,
              const std::shared_ptr<sharedPullerState>& state) {
  if (!state->closeDue()) return;
  state->settle();
  out.Send(state);
}

// A directory is listed for its leftovers only when the listing costs less than opening each
// planned file's temporary name would: at least two files planned there, and no more than
// this many bytes of directory (as lstat reports its size) per planned file.
constexpr int64_t kListedBytesPerPlannedFile = 16 << 10;

std::string_view dirOf(std::string_view name) {
  const auto slash = name.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : name.substr(0, slash);
}

std::string_view baseOf(std::string_view name) {
  const auto slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

}  // namespace

void leftoverTemps::plan(std::string_view name) {
  const std::string_view dir = dirOf(name);
  auto it = dirs_.find(dir);
  if (it == dirs_.end()) it = dirs_.emplace(std::string(dir), dirState{}).first;
  it->second.planned++;
}

bool leftoverTemps::mayExist(const fs::Root& root, std::string_view tempRel) {
  auto it = dirs_.find(dirOf(tempRel));
  if (it == dirs_.end()) return true;
  dirState& d = it->second;
  if (!d.looked) {
    d.looked = true;
    const std::string dir = it->first.empty() ? std::string(".") : it->first;
    if (d.planned >= 2) {
      auto st = root.Lstat(dir);
      if (st && st->IsDir() && !st->IsSymlink() &&
          st->Size() <= kListedBytesPerPlannedFile * d.planned) {
        if (auto names = root.ReadDir(dir)) {
          for (auto& n : *names) {
            if (scanner::defTempNamer.IsTemporary(n)) d.temps.push_back(std::move(n));
          }
          d.listed = true;  // ReadDir's names are sorted, and so is the selection
        }
      }
    }
  }
  return !d.listed || std::binary_search(d.temps.begin(), d.temps.end(), baseOf(tempRel));
}

Error pulledNameValid(std::string_view name) {
  // The lexical test first: a cleaned join must stay below the folder.
  int depth = 0;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view elem = name.substr(start, end - start);
    if (elem == "..") {
      if (--depth < 0) return errInvalidFilename;
    } else if (!elem.empty() && elem != ".") {
      depth++;
    }
    start = end + 1;
  }
  // Then the root's own rules, which every file operation applies anyway.
  if (fs::CheckName(name)) return errInvalidFilename;
  return {};
}

Result<fs::FileInfo> rwFolder::lstatLocal(std::string_view name) {
  auto r = root();
  if (!r) return std::unexpected(r.error());
  {
    sync::MutexLock lock(*rootMut_);
    if (mtimeFS_) return mtimeFS_->Lstat(name);
  }
  return r->Lstat(name);
}

Error rwFolder::checkUnchanged(const std::string& name, const std::optional<FileInfo>& rec,
                               bool gone_ok) {
  auto st = lstatLocal(name);
  if (!st && !IsNotExist(st.error())) return st.error();
  const bool recorded = rec && !rec->IsDeleted();
  if (st ? matchesRecord(rec, *st) : (gone_ok || !recorded)) return {};
  l().Debugln("file modified but not rescanned:", folderID_, logger::Quoted(name));
  noteChangedOnDisk(name);
  return errModifiedNotRescanned;
}

void rwFolder::handleFile(FileInfo file, const Chan<copyBlocksState>& copyChan,
                          leftoverTemps* temps, std::optional<std::vector<DeviceID>> holders,
                          bool noLocalRecord) {
  const std::string& name = file.Name;
  if (pulledNameValid(name)) {
    newError(name, errInvalidFilename);
    queue_->Done(name);
    return;
  }
  // Block sizes come from the peer as well; a block larger than the copier's buffer or of
  // negative size would make it read or write out of bounds.
  if (!std::all_of(file.Blocks.begin(), file.Blocks.end(), blockSizeValid)) {
    newError(name, errInvalidBlockSize);
    queue_->Done(name);
    return;
  }
  // The global record may have become such a link since the walk refused none.
  if (Error err = symlinkTargetValid(file)) {
    newError(name, err);
    queue_->Done(name);
    return;
  }
  auto rootRes = root();
  if (!rootRes) {
    newError(name, rootRes.error());
    queue_->Done(name);
    return;
  }
  const fs::Root folderRoot = *rootRes;

  // A new file (most of a large pull) has no local record, as the read that planned it saw.
  const std::optional<FileInfo> cur =
      noLocalRecord ? std::nullopt : services_->CurrentFolderFile(folderID_, name);

  if (cur && scanner::BlocksEqual(cur->Blocks, file.Blocks)) {
    l().Debugln(String(), "taking shortcut on", logger::Quoted(name));
    itemEvent(events::ItemStarted, name, "file", "metadata", nullptr);
    queue_->Done(name);
    FileInfo record = file;
    // The shortcut forces the new time onto the file: an edit made since the scan would then
    // look unchanged to the next scan and be overwritten by a later pull.
    Error err = checkUnchanged(name, cur);
    if (!err && file.IsSymlink()) {
      err = shortcutSymlink(file);
    } else if (!err) {
      if (auto res = shortcutFile(file)) {
        record = std::move(*res);
      } else {
        err = res.error();
      }
    }
    itemEvent(events::ItemFinished, name, "file", "metadata", &err);
    if (err) {
      l().Infoln("Puller: shortcut:", err);
      newError(name, err);
    } else {
      dbUpdates_.Send({std::move(record), dbJobMetadata});
    }
    return;
  }

  const std::string tempRel = scanner::defTempNamer.TempName(name);
  const std::string tempName = folderRoot.FullPath(tempRel);
  const std::string realName = folderRoot.FullPath(name);

  if (cur && !cur->IsDirectory() && !cur->IsSymlink()) {
    if (auto st = lstatLocal(name)) {
      if (!matchesRecord(cur, *st)) {
        l().Debugln("file modified but not rescanned; not pulling:", logger::Quoted(realName));
        // Scanned once when the pull ends: the runner serves scans only between pulls.
        noteChangedOnDisk(name);
        queue_->Done(name);
        return;
      }
    }
  }

  std::vector<BlockInfo> blocks = file.Blocks;
  scanner::PopulateOffsets(blocks);

  std::vector<BlockInfo> toFetch;
  std::vector<int32_t> reused;
  int64_t bytesToFetch = 0;
  Result<std::vector<BlockInfo>> have = std::unexpected(Error());
  if (temps == nullptr || temps->mayExist(folderRoot, tempRel)) {
    have = scanner::HashFile(folderRoot, tempRel, kPullBlockSize, nullptr);
  }
  if (have) {
    using key = std::tuple<int64_t, int32_t, std::vector<uint8_t>>;
    std::set<key> present;
    for (auto& b : scanner::BlockDiff(*have, blocks).have) {
      present.emplace(b.Offset, b.Size, b.Hash);
    }
    for (size_t i = 0; i < blocks.size(); i++) {
      const BlockInfo& b = blocks[i];
      if (present.contains(key(b.Offset, b.Size, b.Hash))) {
        reused.push_back(static_cast<int32_t>(i));
      } else {
        toFetch.push_back(b);
        bytesToFetch += b.Size;
      }
    }
    if (reused.empty()) {
      // The new temporary file is created exclusively.
      Error err = folderRoot.InWritableDir(
          [&](std::string_view n) { return folderRoot.Remove(n); }, tempRel);
      (void)err;
    }
  } else {
    toFetch = blocks;
    bytesToFetch = file.Size;
  }

  if (checkFreeSpace_) {
    if (auto free = services_->diskFreeBytes(dir_); free && *free < bytesToFetch) {
      l().Warnf("Folder %q: insufficient disk space in %q for %q: have %.2f MiB, need %.2f MiB",
                folderID_, dir_, name, static_cast<double>(*free) / 1048576,
                static_cast<double>(bytesToFetch) / 1048576);
      newError(name, errInsufficientSpace);
      queue_->Done(name);
      return;
    }
  }

  for (size_t i = 0; i < toFetch.size(); i++) {
    const auto j = static_cast<size_t>(pullerRandIntn(static_cast<int64_t>(i) + 1));
    std::swap(toFetch[i], toFetch[j]);
  }

  itemEvent(events::ItemStarted, name, "file", "update", nullptr);

  sharedPullerStateInit init;
  init.ignorePerms = ignorePermissions(file);
  init.folder = folderID_;
  init.tempRel = tempRel;
  init.tempName = tempName;
  init.realName = realName;
  init.reused = reused;
  init.blocksToFetch = static_cast<int>(toFetch.size());
  if (cur) init.version = cur->Version;
  init.sparse = allowSparse_;
  init.clock = &model_.clock();
  // The record goes to the state as it is: name refers to it no more after this.
  init.file = std::move(file);
  auto state = std::make_shared<sharedPullerState>(folderRoot, std::move(init));

  if (l().DebugOn()) {
    l().Debugf("%v need file %q; copy %d, reused %v", String(), state->file().Name, toFetch.size(),
               fmt::format("[{}]", fmt::join(reused, " ")));
  }
  copyChan.Send({std::move(state), std::move(toFetch), std::move(holders)});
}

bool rwFolder::copyFromPlace(sharedPullerState& state, const tempWriter& w,
                             const BlockInfo& block, std::span<uint8_t> buf,
                             const std::map<std::string, std::string>& paths,
                             std::string_view folderID, std::string_view file, int32_t index) {
  auto pit = paths.find(std::string(folderID));
  if (pit == paths.end() || fs::CheckName(file)) return false;
  auto r = rootOf(pit->second);
  if (!r) return false;
  auto f = r->Open(file);
  if (!f) return false;
  const auto data = buf.first(static_cast<size_t>(block.Size));
  Error readErr = f->ReadFullAt(data, static_cast<int64_t>(index) * kPullBlockSize);
  Error closeErr = f->Close();
  (void)closeErr;
  if (readErr) return false;

  scanner::VerifyResult v = scanner::VerifyBuffer(data, block);
  if (!v.err) {
    // A temporary file that cannot be made has failed the state; the copier sees that.
    const lockedWriterAt* wr = w();
    if (wr == nullptr) return true;
    if (Error err = wr->WriteAt(data, block.Offset)) {
      state.fail("dst write", err);
    } else if (file == state.file().Name) {
      state.copiedFromOrigin();
    }
    return true;
  }
  if (v.hash.empty()) {
    l().Debugln("Finder failed to verify buffer", v.err);
    return false;
  }
  l().Debugf("Finder block mismatch in %s:%s:%d expected %q got %q", folderID, file, index,
             hexOf(block.Hash), hexOf(v.hash));
  if (db::BlockFinder* finder = services_->finder()) {
    Error err = ownBlocks::repoint(model_.database().get(), std::string(folderID), v.hash, [&] {
      return finder->Fix(folderID, file, index, block.Hash, v.hash);
    });
    if (err) l().Warnln("finder fix:", err);
  }
  return false;
}

void rwFolder::copierRoutine(const Chan<copyBlocksState>& in,
                             const Chan<pullBlockState>& pullChan,
                             const Chan<std::shared_ptr<sharedPullerState>>& out) {
  std::vector<uint8_t> buf(kPullBlockSize);
  while (auto cs = in.Recv()) {
    const std::shared_ptr<sharedPullerState>& state = cs->state;
    // The temporary file is opened (for a new file: created) by whoever first writes into it.
    // A file whose one block to fetch goes to a puller is thus created by that puller, off
    // this one task that every file passes through; the copier opens it itself for a block it
    // copies, before the first block of a larger file goes out, or at the end when no block
    // went to a puller (holes only, or no blocks at all). Either way the file is open before
    // its first block is counted in, so the finisher never finds a complete state without
    // one, and a failure to open fails the state as before.
    std::optional<lockedWriterAt> opened;
    const tempWriter writer = [&]() -> const lockedWriterAt* {
      if (!opened) {
        auto w = state->tempFile();
        if (!w) return nullptr;
        opened = *w;
      }
      return &*opened;
    };
    services_->registerProgress(state);
    auto [paths, folders] = services_->folderPaths();
    db::BlockFinder* finder = services_->finder();
    // The folders to search for a block the own folder's map cannot hold.
    std::optional<std::vector<std::string>> others;
    bool handedOn = false;

    for (const BlockInfo& block : cs->blocks) {
      if (!blockSizeValid(block)) {
        state->fail("copy", errInvalidBlockSize);
        break;
      }
      if (allowSparse_ && state->reused == 0 && block.IsEmpty()) {
        // The pre-sized file already reads as zeros there.
        state->copiedFromOrigin();
        state->copyDone(block);
        continue;
      }
      bool found = false;
      const std::vector<std::string>* search = &folders;
      if (const ownBlocks* own = passBlocks_.load(); own != nullptr && !own->mayHold(block.Hash)) {
        if (!others) {
          others.emplace();
          for (const auto& id : folders) {
            if (id != folderID_) others->push_back(id);
          }
        }
        search = &*others;
      }
      if (finder != nullptr && !search->empty()) {
        found = finder->Iterate(*search, block.Hash,
                                [&](std::string_view folder, std::string_view file, int32_t i) {
                                  return copyFromPlace(*state, writer, block, buf, paths, folder,
                                                       file, i);
                                });
      }
      if (state->failed()) break;
      if (found) {
        state->copyDone(block);
      } else {
        // A file of several blocks is made here before its first block goes out: the pullers
        // that take its blocks would otherwise all wait for the one of them that makes it.
        if (cs->blocks.size() > 1 && writer() == nullptr) break;
        state->pullStarted();
        handedOn = true;
        pullChan.Send({state, block, std::exchange(cs->holders, std::nullopt)});
      }
    }
    if (!handedOn) (void)writer();
    handOver(out, state);
  }
}

void rwFolder::pullerRoutine(const Chan<pullBlockState>& in,
                             const Chan<std::shared_ptr<sharedPullerState>>& out) {
  while (auto ps = in.Recv()) {
    const std::shared_ptr<sharedPullerState>& state = ps->state;
    const BlockInfo& block = ps->block;
    if (state->failed()) {
      handOver(out, state);
      continue;
    }
    auto w = state->tempFile();
    if (!w) {
      handOver(out, state);
      continue;
    }
    if (!blockSizeValid(block)) {
      state->fail("pull", errInvalidBlockSize);
      handOver(out, state);
      continue;
    }
    if (allowSparse_ && state->reused == 0 && block.IsEmpty()) {
      state->pullDone(block);
      handOver(out, state);
      continue;
    }

    const std::string& name = state->file().Name;
    std::vector<Availability> candidates =
        ps->holders ? services_->availabilityAmong(folderID_, name, state->file().Version, block,
                                                   *ps->holders)
                    : services_->availability(folderID_, name, state->file().Version, block);
    Error lastErr;
    while (true) {
      std::optional<Availability> pick = services_->leastBusy(candidates);
      if (!pick) {
        state->fail("pull", lastErr ? lastErr : errNoDevice);
        break;
      }
      candidates = removeAvailability(std::move(candidates), *pick);

      services_->using_(*pick);
      auto data = services_->requestGlobal(pick->ID, folderID_, name, block.Offset, block.Size,
                                           block.Hash, pick->FromTemporary);
      services_->done(*pick);

      Error failure;
      if (!data) {
        l().Debugln("request:", folderID_, logger::Quoted(name), block.Offset, block.Size,
                    "returned error:", logger::Quoted(data.error()));
        failure = data.error();
      } else if (scanner::VerifyResult v = scanner::VerifyBuffer(*data, block); v.err) {
        l().Debugln("request:", folderID_, logger::Quoted(name), block.Offset, block.Size,
                    "hash mismatch");
        failure = v.err;
      }
      if (failure) {
        lastErr = failure;
        // Once wrong, not asked again for this block, whatever flag another entry carries.
        std::erase_if(candidates, [&](const Availability& a) { return a.ID == pick->ID; });
        continue;
      }
      if (Error err = w->WriteAt(*data, block.Offset)) {
        state->fail("save", err);
      } else {
        state->pullDone(block);
      }
      break;
    }
    handOver(out, state);
  }
}

}  // namespace qm::model
