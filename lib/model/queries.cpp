// The model's folder and device queries: connections, statistics, completion, sizes, the need
// list, the folder tree, and moving a file to the head of the pull queue.
#include "model/queries.h"

#include <algorithm>
#include <set>

#include "model/model.h"
#include "protocol/io.h"
#include "util/format.h"
#include "util/utils.h"

namespace qm::model {

namespace {

// The bytes that Completion credits for each announced block.
constexpr int64_t kBlockSize = 131072;

std::string trim(std::string s) {
  // Takes unsigned char because std::isspace is undefined for negative values, which plain char
  // can hold for bytes above 127.
  const auto notSpace = [](unsigned char c) { return !std::isspace(c); };
  s.erase(s.begin(), std::find_if(s.begin(), s.end(), notSpace));
  // base() of the reverse iterator points just past the last character kept. A string of spaces is
  // already empty here, and erasing an empty range does nothing.
  s.erase(std::find_if(s.rbegin(), s.rend(), notSpace).base(), s.end());
  return s;
}

}  // namespace

events::Data ConnectionInfo::json() const {
  // A device that never connected has no time: the API's zero time, not the epoch.
  const bool never = Statistics.At == std::chrono::system_clock::time_point{};
  return events::Data{{"at", never ? "0001-01-01T00:00:00Z" : FormatRFC3339Nano(Statistics.At)},
                      {"inBytesTotal", Statistics.InBytesTotal},
                      {"outBytesTotal", Statistics.OutBytesTotal},
                      {"connected", Connected},
                      {"paused", Paused},
                      {"address", Address},
                      {"clientVersion", ClientVersion},
                      {"type", Type}};
}

// The deletion test comes first, so a deleted directory or link counts as a deletion only. Bytes
// are added for each kind of record, not just for files, with whatever FileSize gives.
void addSizeOfFile(db::Counts& counts, const db::FileIntf& f) {
  if (f.IsDeleted()) {
    counts.Deleted++;
  } else if (f.IsDirectory()) {
    counts.Directories++;
  } else if (f.IsSymlink()) {
    counts.Symlinks++;
  } else {
    counts.Files++;
  }
  counts.Bytes += f.FileSize();
}

// Made to be called on consecutive lists with the same skip and get, so that a page can span them.
// With two lists of five, skip 3 and get 4, the first call gives two names and leaves skip 0 and
// get 2, and the second gives two more. Neither number may be negative on entry.
std::vector<std::string> takePageChunk(const std::vector<std::string>& list, int64_t& skip,
                                       int64_t& get) {
  const auto len = static_cast<int64_t>(list.size());
  // The page starts behind this list, so the whole length comes off skip and get stays untouched.
  // An empty list ends here too, even with skip 0.
  if (skip >= len) {
    skip -= len;
    return {};
  }
  const int64_t n = std::min(get, len - skip);
  std::vector<std::string> chunk(list.begin() + skip, list.begin() + skip + n);
  get -= n;
  // The start of the page has been reached, so the next list is read from its beginning.
  skip = 0;
  return chunk;
}

// Lists each configured device, connected or not. One without a hello or a connection keeps the
// defaults of ConnectionInfo.
ConnectionStatsResult Model::ConnectionStats() {
  ConnectionStatsResult res;
  const auto devices = cfg_->Devices();
  {
    // Both locks are held for the whole loop so that hellos, pause flags and connections belong to
    // the same moment. Code that needs both must take fmut_ first, as here, or two threads could
    // block each other.
    sync::ReadLock flock(*fmut_);
    sync::ReadLock plock(*pmut_);
    for (const auto& [id, dev] : *devices) {
      ConnectionInfo ci;
      if (auto h = helloMessages_.find(id); h != helloMessages_.end()) {
        // Our own client shows as its version alone, "v1.2.3"; another one gets its name in front,
        // "otherclient 0.9".
        ci.ClientVersion = h->second.ClientName == "quillmere"
                               ? h->second.ClientVersion
                               : h->second.ClientName + " " + h->second.ClientVersion;
        // Removes the space left over when the name or the version is empty.
        ci.ClientVersion = trim(std::move(ci.ClientVersion));
      }
      if (auto p = devicePaused_.find(id); p != devicePaused_.end()) ci.Paused = p->second;
      if (auto c = conn_.find(id); c != conn_.end()) {
        ci.Connected = true;
        ci.Type = c->second->Type();
        // Without a protocol connection the statistics stay at their defaults, and json() then
        // writes the zero time.
        if (auto pc = c->second->Protocol()) ci.Statistics = pc->Statistics();
        ci.Address = c->second->RemoteAddr();
      }
      res.connections[id.String()] = std::move(ci);
    }
  }
  // The total is taken from the protocol's own counters, not summed over the entries above. Its
  // other fields, such as Connected, keep their defaults.
  auto [in, out] = protocol::TotalInOut();
  res.total.Statistics = {std::chrono::system_clock::now(), in, out};
  return res;
}

std::map<std::string, stats::DeviceStatistics> Model::DeviceStatistics() {
  std::map<std::string, stats::DeviceStatistics> res;
  for (const auto& [id, dev] : *cfg_->Devices()) {
    res[id.String()] = deviceStatRef(id)->GetStatistics();
  }
  return res;
}

std::map<std::string, stats::FolderStatistics> Model::FolderStatistics() {
  std::map<std::string, stats::FolderStatistics> res;
  for (const auto& [id, f] : *cfg_->Folders()) res[id] = folderStatRef(id)->GetStatistics();
  return res;
}

// Measures by bytes how much of the folder the device has, crediting blocks it announced for files
// still in progress. An unknown folder gives zero percent and no error.
Result<FolderCompletion> Model::Completion(const DeviceID& device, const std::string& folder) {
  std::shared_ptr<db::FileSet> files = fileSet(folder);
  if (!files) return FolderCompletion{};
  const int64_t global = files->GlobalSize().Bytes;
  // Nothing to hold counts as complete. This also keeps the division below from having a zero
  // divisor.
  if (global == 0) return FolderCompletion{100, 0, 0, 0};

  // Filled under pmut_ and then used without it, so the walk over the database does not hold up
  // users of the peer lock.
  std::map<std::string, int> announced;
  {
    sync::ReadLock lock(*pmut_);
    if (auto it = deviceDownloads_.find(device); it != deviceDownloads_.end() && it->second) {
      announced = it->second->GetBlockCounts(folder).value_or(std::map<std::string, int>{});
    }
  }
  int64_t need = 0;
  int64_t deletes = 0;
  Error walkErr = files->WithNeedTruncated(device, [&](const db::FileIntf& f) {
    if (f.IsDeleted()) {
      deletes++;
      return true;
    }
    int64_t downloaded = 0;
    if (auto it = announced.find(f.FileName()); it != announced.end()) {
      // Widened before multiplying, so a large block count cannot overflow int.
      downloaded = int64_t{it->second} * kBlockSize;
    }
    // Announced blocks count at full size, though a file's last block may be shorter. Ten blocks
    // are 1310720 bytes, more than a file of 1000000, and without the floor the surplus would
    // lower the need of other files.
    need += std::max<int64_t>(f.FileSize() - downloaded, 0);
    return true;
  });
  // Checked before need is used, since a walk cut short has summed only part of it and would look
  // too complete.
  if (walkErr) return Unexpected(walkErr);
  const double ratio = static_cast<double>(need) / static_cast<double>(global);
  double pct = 100 * (1 - ratio);
  // Deletions carry no bytes, so a device that lacks only those would show 100. The fixed 95 keeps
  // it visibly unfinished.
  if (need == 0 && deletes > 0) pct = 95;
  l().Debugf("%v Completion(%s, %q): %f (%d / %d = %f)", String(), device, folder, pct, need,
             global, ratio);
  return FolderCompletion{pct, need, global, deletes};
}

db::Counts Model::GlobalSize(const std::string& folder) {
  // Held through the call as well, so the file set's entry stays in the map while it is being
  // read.
  sync::ReadLock lock(*fmut_);
  auto it = folderFiles_.find(folder);
  return it == folderFiles_.end() ? db::Counts{} : it->second->GlobalSize();
}

db::Counts Model::LocalSize(const std::string& folder) {
  sync::ReadLock lock(*fmut_);
  auto it = folderFiles_.find(folder);
  return it == folderFiles_.end() ? db::Counts{} : it->second->LocalSize();
}

db::Counts Model::NeedSize(const std::string& folder) {
  sync::ReadLock lock(*fmut_);
  db::Counts counts;
  if (auto it = folderFiles_.find(folder); it != folderFiles_.end()) {
    auto ign = folderIgnores_.find(folder);
    // A folder without an entry here is walked with a null matcher.
    ignore::Matcher* matcher = ign == folderIgnores_.end() ? nullptr : ign->second.get();
    // at() throws for a missing key, so each folder in folderFiles_ must have its configuration in
    // folderCfgs_.
    const bool ignoreDelete = folderCfgs_.at(folder).IgnoreDelete;
    (void)it->second->WithNeedTruncated(protocol::LocalDeviceID, [&](const db::FileIntf& f) {
      if (!shouldIgnore(f, matcher, ignoreDelete)) addSizeOfFile(counts, f);
      return true;
    });
  }
  // A file being pulled is still counted in full by the walk, so the bytes its pull has done come
  // off here.
  counts.Bytes -= progressEmitter_->BytesCompleted(folder);
  l().Debugf("%v NeedSize(%q): %v", String(), folder, counts.String());
  return counts;
}

Result<NeedPage> Model::NeedFolderFiles(const std::string& folder, int page, int perPage) {
  NeedPage res;
  sync::ReadLock lock(*fmut_);
  auto fit = folderFiles_.find(folder);
  if (fit == folderFiles_.end()) return res;
  db::FileSet& files = *fit->second;

  // Pages count from 1, and values below 1 are read as 1. Page 3 with 20 per page skips 40. The
  // product is formed in 64 bits so that large page numbers do not overflow.
  int64_t skip = int64_t{std::max(page, 1) - 1} * std::max(perPage, 1);
  int64_t get = std::max(perPage, 1);
  std::set<std::string> seen;
  if (auto rit = folderRunners_.find(folder); rit != folderRunners_.end()) {
    auto [progressNames, queuedNames] = rit->second->Jobs();
    const auto lookUp = [&](const std::vector<std::string>& names) {
      // Sized like names, so a name without a global record leaves a default record in its place
      // and the others keep their positions.
      std::vector<db::FileInfoTruncated> out(names.size());
      for (size_t i = 0; i < names.size(); i++) {
        if (auto g = files.GetGlobalTruncated(names[i])) {
          out[i] = std::move(*g);
          seen.insert(names[i]);
        }
      }
      return out;
    };
    // Progress, queued and then the walk draw on the same skip and get, so this order is also the
    // order of the page.
    res.progress = lookUp(takePageChunk(progressNames, skip, get));
    res.queued = lookUp(takePageChunk(queuedNames, skip, get));
  }

  auto ign = folderIgnores_.find(folder);
  ignore::Matcher* matcher = ign == folderIgnores_.end() ? nullptr : ign->second.get();
  const bool ignoreDelete = folderCfgs_.at(folder).IgnoreDelete;
  Error walkErr = files.WithNeedTruncated(protocol::LocalDeviceID, [&](const db::FileIntf& f) {
    if (shouldIgnore(f, matcher, ignoreDelete)) return true;
    // Counts each record that is not ignored, on this page or not, including those already listed
    // as in progress or queued.
    res.total++;
    if (skip > 0) {
      skip--;
    } else if (get > 0 && !seen.contains(f.FileName())) {
      // The walk may hand over either form of a record. A full one is cut down to the truncated
      // fields, which must stay in the order of that struct.
      if (const auto* t = f.AsTruncated()) {
        res.rest.push_back(*t);
      } else if (const auto* full = f.AsFileInfo()) {
        res.rest.push_back(db::FileInfoTruncated{full->Name, full->Type, full->Size,
                                                 full->Permissions, full->ModifiedS,
                                                 full->ModifiedNs, full->Deleted, full->Invalid,
                                                 full->NoPermissions, full->Version,
                                                 full->Sequence});
      }
      get--;
    }
    // Goes on even when the page is full, because total needs the remaining records.
    return true;
  });
  if (walkErr) return Unexpected(walkErr);
  return res;
}

Result<std::optional<events::Data>> Model::GlobalDirectoryTree(const std::string& folder,
                                                               const std::string& prefixIn,
                                                               int levels, bool dirsOnly) {
  std::shared_ptr<db::FileSet> files = fileSet(folder);
  // An empty optional tells an unknown folder apart from a known one with an empty tree.
  if (!files) return std::optional<events::Data>();
  std::string prefix = prefixIn;
  // The slash makes the prefix end at a whole name, so "dir" does not also cover "dirs/x".
  if (!prefix.empty() && prefix.back() != '/') prefix += '/';

  events::Data root = events::Data::object();
  Error walkErr = files->WithPrefixedGlobalTruncated(prefix, [&](const db::FileIntf& fi) {
    if (fi.IsInvalid() || fi.IsDeleted()) return true;
    const auto* f = fi.AsTruncated();
    if (!f) return true;
    std::string name = f->Name;
    if (auto pos = name.find(prefix); !prefix.empty() && pos != std::string::npos) {
      name.erase(pos, prefix.size());
    }
    std::string dir;
    std::string leaf;
    // A directory's whole name is a path to create and its leaf stays empty. A file is split at
    // its last slash: "dir/sub/deep" becomes "dir/sub" and "deep", while a file at the top gets
    // "." and is put into the root.
    if (f->IsDirectory()) {
      dir = name;
    } else {
      const auto slash = name.rfind('/');
      dir = slash == std::string::npos ? "." : name.substr(0, slash);
      leaf = slash == std::string::npos ? name : name.substr(slash + 1);
    }
    // Depth is the number of slashes left after the prefix is removed. Level 0 keeps "dir" but not
    // "dir/inner", and a negative level sets no limit.
    if (levels >= 0 && std::count(name.begin(), name.end(), '/') > levels) return true;

    events::Data* node = &root;
    if (dir != "." && !dir.empty()) {
      for (const std::string& part : Split(dir, "/")) {
        events::Data& child = (*node)[part];
        // A file of the same name as a directory on this path gives way to the directory.
        if (!child.is_object()) child = events::Data::object();
        node = &child;
      }
    }
    // The path above is built even when the file itself is left out, so with dirsOnly a file still
    // brings in its parent directories.
    if (!dirsOnly && !leaf.empty()) {
      // A directory already listed under this name keeps its children.
      if (node->contains(leaf) && (*node)[leaf].is_object()) return true;
      (*node)[leaf] = events::Data::array({FormatRFC3339Nano(f->ModTime()), f->Size});
    }
    return true;
  });
  if (walkErr) return Unexpected(walkErr);
  return std::optional<events::Data>(std::move(root));
}

void Model::BringToFront(const std::string& folder, const std::string& file) {
  // Keeps the runner in the map during the call. A folder without a runner is passed over
  // silently.
  sync::ReadLock lock(*fmut_);
  if (auto it = folderRunners_.find(folder); it != folderRunners_.end()) {
    it->second->BringToFront(file);
  }
}

}  // namespace qm::model
