// Scans through the model: the entry points, the scan itself with its two passes, the
// committing of local records with their events, and the override of a send-only folder.
#include <algorithm>
#include <mutex>
#include <thread>

#include "fs/root.h"
#include "model/model.h"
#include "osutil/osutil.h"
#include "scanner/tempname.h"
#include "scanner/walk.h"
#include "symlinks/symlinks.h"
#include "util/format.h"

namespace qm::model {

namespace {

constexpr size_t kScanBatchFiles = 100;
constexpr size_t kScanBatchBlocks = 2048;
constexpr size_t kOverrideBatchFiles = 1000;

// The walker's view of the index: the local record of a name.
class cFiler final : public scanner::CurrentFiler {
 public:
  cFiler(Model& m, std::string folder) : m_(m), r_(std::move(folder)) {}
  bool CurrentFile(const std::string& name, FileInfo& out) const override {
    auto f = m_.CurrentFolderFile(r_, name);
    if (!f) return false;
    out = std::move(*f);
    return true;
  }

 private:
  Model& m_;
  const std::string r_;
};

// Runs fn when the scope ends, whichever way.
template <typename F>
struct scopeExit {
  F fn;
  ~scopeExit() { fn(); }
};
template <typename F>
scopeExit(F) -> scopeExit<F>;

std::once_flag symlinkWarning;

// A sub-path given to a scan, as a cleaned path relative to the folder root ("" for the root
// itself); nothing when it leads outside the folder.
std::optional<std::string> subpathInside(const std::string& root, const std::string& sub) {
  const std::string joined = osutil::Join(root, osutil::NativeFilename(sub));
  if (joined == root) return std::string();
  const std::string prefix = root.back() == '/' ? root : root + "/";
  if (!HasPrefix(joined, prefix)) return std::nullopt;
  return joined.substr(prefix.size());
}

FileInfo invalidRecord(const db::FileInfoTruncated& f) {
  FileInfo nf;
  nf.Name = f.Name;
  nf.Type = f.Type;
  nf.Size = f.Size;
  nf.ModifiedS = f.ModifiedS;
  nf.ModifiedNs = f.ModifiedNs;
  nf.Permissions = f.Permissions;
  nf.NoPermissions = f.NoPermissions;
  nf.Invalid = true;
  nf.Version = f.Version;
  return nf;
}

FileInfo deletedRecord(const db::FileInfoTruncated& f, protocol::ShortID by) {
  FileInfo nf;
  nf.Name = f.Name;
  nf.Type = f.Type;
  nf.ModifiedS = f.ModifiedS;
  nf.ModifiedNs = f.ModifiedNs;
  nf.Deleted = true;
  nf.Version = f.Version.Update(by);
  return nf;
}

}  // namespace

// --- entry points ---

bool Model::hasMtimeRecords(const std::string& folder) const {
  // Usually the folder has none, and the overlay would only add a store lookup to every
  // entry's lstat. Scans and pulls of one folder run one at a time on its runner, so no
  // record appears while the scan runs.
  return db_->HasMtimes(folder);
}

std::map<std::string, Error> Model::ScanFolders() {
  std::vector<std::string> folders;
  {
    sync::ReadLock lock(*fmut_);
    for (const auto& [id, cfg] : folderCfgs_) folders.push_back(id);
  }
  std::mutex mu;
  std::map<std::string, Error> errors;
  {
    std::vector<std::jthread> scans;
    scans.reserve(folders.size());
    for (const std::string& folder : folders) {
      scans.emplace_back([this, folder, &mu, &errors] {
        Error err = ScanFolder(folder);
        if (!err) return;
        {
          std::lock_guard lock(mu);
          errors[folder] = err;
        }
        if (auto r = runner(folder)) r->setError(err);
      });
    }
  }  // joins every scan
  return errors;
}

Error Model::ScanFolder(const std::string& folder) { return ScanFolderSubdirs(folder, {}); }

Error Model::ScanFolderSubdirs(const std::string& folder, const std::vector<std::string>& subs) {
  auto r = runner(folder);
  if (!r) return errNoSuchFolder;
  return r->Scan(subs);
}

void Model::DelayScan(const std::string& folder, Clock::Duration next) {
  if (auto r = runner(folder)) (void)r->DelayScan(next);
}

int Model::numHashers(const std::string& folder) {
  sync::ReadLock lock(*fmut_);
  auto it = folderCfgs_.find(folder);
  const int n = it == folderCfgs_.end() ? 0 : it->second.Hashers;
  return n > 0 ? n : 1;
}

bool Model::ignoresLoaded(const std::string& folder) const {
  sync::ReadLock lock(*fmut_);
  auto it = folderIgnores_.find(folder);
  return it != folderIgnores_.end() && it->second->Loaded();
}

// --- the scan ---

Error Model::internalScanFolderSubdirs(const std::string& folder, std::vector<std::string> subs) {
  // 1. Lookup.
  std::shared_ptr<db::FileSet> fset;
  config::FolderConfiguration cfg;
  std::shared_ptr<ignore::Matcher> matcher;
  std::shared_ptr<service> r;
  {
    sync::ReadLock lock(*fmut_);
    auto rit = folderRunners_.find(folder);
    if (rit == folderRunners_.end()) return errNoSuchFolder;
    r = rit->second;
    fset = folderFiles_.at(folder);
    cfg = folderCfgs_.at(folder);
    matcher = folderIgnores_.at(folder);
  }

  // 2. Every sub-path must lie inside the folder.
  const std::string rootPath = cfg.Path();
  for (std::string& sub : subs) {
    auto inside = rootPath.empty() ? std::nullopt : subpathInside(rootPath, sub);
    if (!inside) return errInvalidSubpath;
    sub = *inside;
  }

  // 4. Tell the runner when the scan changed the ignore patterns.
  const std::string oldHash = matcher->Hash();
  scopeExit nudge{[&] {
    if (matcher->Hash() != oldHash) {
      l().Debugln("Folder", folder, "ignore patterns changed; triggering puller");
      r->IndexUpdated();
    }
  }};

  // 5. Health.
  if (Error err = CheckFolderHealth(folder)) {
    r->setError(err);
    l().Infof("Stopping folder %s due to error: %s", cfg.Description(), err);
    return err;
  }

  // 3. The rooted view of the folder and its modification-time overlay.
  auto root = fs::OpenRoot(rootPath);
  if (!root) {
    Error err = root.error();
    if (Error health = CheckFolderHealth(folder)) err = health;
    r->setError(err);
    return err;
  }
  const fs::MtimeFS mtimefs = fset->MtimeFS(*root);

  // A sub-path must not pass through a symbolic link, nor be one: the walk would index
  // what lies outside the folder.
  for (const std::string& sub : subs) {
    if (sub.empty()) continue;
    auto info = root->Lstat(sub);
    if (!info ? info.error().Is(fs::ErrSymlinkInPath) : info->IsSymlink()) {
      return errInvalidSubpath;
    }
  }

  // 6. Reload the ignore file; a failure keeps the patterns loaded before.
  if (Error err = matcher->Load(osutil::Join(rootPath, ".qmignore")); err && !IsNotExist(err)) {
    Error loadErr(Sprintf("loading ignores: %v", err));
    r->setError(loadErr);
    l().Infof("Stopping folder %s due to error: %s", cfg.Description(), loadErr);
    return loadErr;
  }

  // 7. Reduce the sub-paths.
  subs = unifySubs(std::move(subs), [&](const std::string& name) {
    return fset->Get(protocol::LocalDeviceID, name).has_value();
  });

  // 8. From here on the walk is abandoned on every way out.
  Chan<std::monostate> cancel;
  scopeExit closeCancel{[&] { cancel.Close(); }};
  r->setState(folderState::FolderScanning);

  // 9. The walk.
  const config::OptionsConfiguration opts = cfg_->Options();
  const cFiler current(*this, folder);
  scanner::Config wc;
  wc.Folder = folder;
  wc.Dir = rootPath;
  wc.Subs = subs;
  wc.BlockSize = protocol::kBlockSize;
  wc.Matcher = matcher.get();
  wc.TempNamer = &scanner::defTempNamer;
  wc.TempLifetime = std::chrono::hours(opts.KeepTemporariesH);
  wc.CurrentFiler = &current;
  wc.Lstater = hasMtimeRecords(folder) ? &mtimefs : nullptr;  // nullptr: the root's own lstat
  wc.IgnorePerms = cfg.IgnorePerms;
  wc.AutoNormalize = cfg.AutoNormalize;
  wc.Hashers = numHashers(folder);
  wc.ShortID = shortID_;
  wc.ProgressTickIntervalS = cfg.ScanProgressIntervalS;
  wc.Cancel = cancel;
  auto walker = scanner::Walk(std::move(wc));

  // 10. A walk that cannot start.
  if (!walker) {
    Error err = walker.error();
    if (Error health = CheckFolderHealth(folder)) err = health;
    r->setError(err);
    return err;
  }

  auto midScanFailure = [&](const Error& err) {
    l().Infof("Stopping folder %s mid-scan due to folder error: %s", cfg.Description(), err);
    return err;
  };

  // The index cannot take the records: the scan fails and the folder shows why.
  auto scanStoreFailure = [&](const Error& err) {
    Error e = Wrap("updating the index", err);
    l().Infof("Stopping folder %s mid-scan due to error: %s", cfg.Description(), e);
    r->setError(e);
    return e;
  };

  // 11. First pass: the walker's records, in batches of 100 or more than 2048 blocks.
  std::vector<FileInfo> batch;
  auto commit = [&]() -> Error {
    Error err = updateLocalsFromScanning(folder, std::move(batch));
    batch.clear();
    return err ? scanStoreFailure(err) : Error();
  };
  batch.reserve(kScanBatchFiles);
  size_t blocks = 0;
  while (auto f = (*walker)->Output().Recv()) {
    if (batch.size() == kScanBatchFiles || blocks > kScanBatchBlocks) {
      if (Error err = CheckFolderHealth(folder)) return midScanFailure(err);
      if (Error err = commit()) return err;
      blocks = 0;
    }
    blocks += f->Blocks.size();
    batch.push_back(std::move(*f));
  }

  // 12. The rest of the first pass.
  if (Error err = CheckFolderHealth(folder)) return midScanFailure(err);
  if (!batch.empty()) {
    if (Error err = commit()) return err;
  }

  // 13. Second pass: records whose entry became ignored, is an unsupported link, or is gone.
  const std::vector<std::string> prefixes = subs.empty() ? std::vector<std::string>{""} : subs;
  for (const std::string& prefix : prefixes) {
    Error iterErr, storeErr;
    Error walkErr = fset->WithPrefixedHaveTruncated(
        protocol::LocalDeviceID, prefix, [&](const db::FileIntf& fi) {
          const db::FileInfoTruncated& f = *fi.AsTruncated();
          if (batch.size() == kScanBatchFiles) {
            if (Error err = CheckFolderHealth(folder)) {
              iterErr = err;
              return false;
            }
            storeErr = updateLocalsFromScanning(folder, std::move(batch));
            batch.clear();
            if (storeErr) return false;
          }
          if (!f.IsInvalid() &&
              (matcher->Match(f.Name).IsIgnored() || symlinkInvalid(folder, fi))) {
            l().Debugln("setting invalid bit on ignored", f.String());
            batch.push_back(invalidRecord(f));
          } else if (!f.IsInvalid() && !f.IsDeleted()) {
            // Also for names the walk just saw: an entry may vanish while the walk goes on.
            // Only whether the entry is there matters, not its time: the overlay's record
            // is not needed.
            auto info = root->Lstat(f.Name);
            if (!info) {
              if (IsNotExist(info.error())) {
                batch.push_back(deletedRecord(f, shortID_));
              } else {
                // Unreadable is not gone: announcing a deletion would delete the file on
                // every other device.
                l().Infof("Scanning folder %s: %q: %v; keeping its record", cfg.Description(),
                          f.Name, info.error());
              }
            }
          }
          return true;
        });
    if (iterErr) return midScanFailure(iterErr);
    if (!storeErr) storeErr = walkErr;
    if (storeErr) return scanStoreFailure(storeErr);
  }

  // 14. The rest of the second pass.
  if (Error err = CheckFolderHealth(folder)) return midScanFailure(err);
  if (!batch.empty()) {
    if (Error err = commit()) return err;
  }

  // 15. Done.
  folderStatRef(folder)->ScanCompleted();
  r->setState(folderState::FolderIdle);
  return {};
}

bool Model::symlinkInvalid(const std::string& folder, const db::FileIntf& f) {
  if (symlinks::Supported() || !f.IsSymlink() || f.IsInvalid() || f.IsDeleted()) return false;
  std::call_once(symlinkWarning, [] {
    l().Warnln(
        "Symlinks are disabled, unsupported or require Administrator privileges. This might "
        "cause your folder to appear out of sync.");
  });
  l().Infoln("Unsupported symlink", f.FileName(), "in folder", folder);
  return true;
}

bool shouldIgnore(const db::FileIntf& file, ignore::Matcher* matcher, bool ignoreDelete) {
  if (ignoreDelete && file.IsDeleted()) return true;
  return matcher != nullptr && matcher->Match(file.FileName()).IsIgnored();
}

// --- committing local records ---

Error Model::updateLocals(const std::string& folder, std::vector<FileInfo>& files) {
  auto fset = fileSet(folder);
  if (!fset) return {};
  if (Error err = fset->Update(protocol::LocalDeviceID, files)) return err;
  std::vector<std::string> names;
  names.reserve(files.size());
  for (const FileInfo& f : files) names.push_back(f.Name);
  events::Data data = events::Data::object();
  data["folder"] = folder;
  data["items"] = static_cast<int64_t>(files.size());
  data["filenames"] = std::move(names);
  data["version"] = fset->Sequence(protocol::LocalDeviceID);
  publish_(events::LocalIndexUpdated, std::move(data));
  return {};
}

Error Model::updateLocalsFromScanning(const std::string& folder, std::vector<FileInfo> files) {
  if (Error err = updateLocals(folder, files)) return err;
  std::optional<config::FolderConfiguration> cfg;
  {
    sync::ReadLock lock(*fmut_);
    auto it = folderCfgs_.find(folder);
    if (it != folderCfgs_.end()) cfg = it->second;
  }
  // A folder removed meanwhile stored nothing; there is nothing to announce.
  if (cfg) localChangeDetected(*cfg, files);
  return {};
}

Error Model::updateLocalsFromPulling(const std::string& folder, std::vector<FileInfo> files) {
  return updateLocals(folder, files);
}

void Model::localChangeDetected(const config::FolderConfiguration& cfg,
                                const std::vector<FileInfo>& files) {
  const std::string base = cfg.Path();
  for (const FileInfo& f : files) {
    std::string action = "modified";
    if (f.Version.Counters.size() == 1 && f.Version.Counters[0].Value == 1) action = "added";
    if (f.IsDeleted()) action = "deleted";
    events::Data data = events::Data::object();
    data["folderID"] = cfg.ID;
    data["label"] = cfg.Label;
    data["action"] = action;
    data["type"] = f.IsDirectory() ? "dir" : "file";
    data["path"] = osutil::Join(base, osutil::NativeFilename(f.Name));
    publish_(events::LocalChangeDetected, std::move(data));
  }
}

// --- override ---

void Model::Override(const std::string& folder) {
  std::shared_ptr<db::FileSet> fset;
  std::shared_ptr<service> r;
  config::FolderType type;
  {
    sync::ReadLock lock(*fmut_);
    auto fit = folderFiles_.find(folder);
    auto rit = folderRunners_.find(folder);
    if (fit == folderFiles_.end() || rit == folderRunners_.end()) return;
    fset = fit->second;
    r = rit->second;
    type = folderCfgs_.at(folder).Type;
  }
  if (type != config::FolderTypeReadOnly) {
    // On a folder that also receives, every file not yet pulled would become a deletion on
    // every other device.
    l().Infof("Not overriding folder %q: only send-only folders can override the cluster", folder);
    return;
  }

  r->setState(folderState::FolderScanning);
  std::vector<FileInfo> batch;
  batch.reserve(kOverrideBatchFiles);
  Error storeErr;
  Error walkErr = fset->WithNeed(protocol::LocalDeviceID, [&](const db::FileIntf& fi) {
    const FileInfo& need = *fi.AsFileInfo();
    if (batch.size() == kOverrideBatchFiles) {
      if (Error err = updateLocalsFromScanning(folder, std::move(batch))) {
        storeErr = err;
        return false;
      }
      batch.clear();
    }
    FileInfo out;
    auto have = fset->Get(protocol::LocalDeviceID, need.Name);
    if (have && have->Name == need.Name) {
      out = std::move(*have);
      out.Version = out.Version.Merge(need.Version).Update(shortID_);
    } else {
      out = need;
      out.Deleted = true;
      out.Blocks.clear();
      out.Size = 0;
      out.Version = need.Version.Update(shortID_);
    }
    out.Sequence = 0;
    batch.push_back(std::move(out));
    return true;
  });
  if (!storeErr) storeErr = walkErr;
  if (!storeErr && !batch.empty()) storeErr = updateLocalsFromScanning(folder, std::move(batch));
  if (storeErr) l().Warnf("Overriding folder %q: %v", folder, storeErr);
  r->setState(folderState::FolderIdle);
}

// --- sub-path reduction ---

std::vector<std::string> unifySubs(std::vector<std::string> dirs,
                                   const std::function<bool(const std::string&)>& exists) {
  dirs = trimUntilParentKnown(dirs, exists);
  std::sort(dirs.begin(), dirs.end());
  return simplifySortedPaths(dirs);
}

std::vector<std::string> trimUntilParentKnown(
    const std::vector<std::string>& dirs, const std::function<bool(const std::string&)>& exists) {
  std::vector<std::string> out;
  for (std::string p : dirs) {
    while (!p.empty() && p != ".qmfolder" && p != ".qmignore") {
      p = osutil::Clean(p);
      const std::string q = osutil::Dir(p);
      if (q == "." || exists(q)) break;
      p = q;
      if (p == "." || p == "/") return {};
    }
    if (p.empty() || p == ".") return {};
    out.push_back(p);
  }
  return out;
}

std::vector<std::string> simplifySortedPaths(const std::vector<std::string>& sorted) {
  std::vector<std::string> kept;
  for (const std::string& p : sorted) {
    const bool covered = std::any_of(kept.begin(), kept.end(), [&](const std::string& k) {
      return p == k || HasPrefix(p, k + "/");
    });
    if (!covered) kept.push_back(p);
  }
  return kept;
}

}  // namespace qm::model
