/*
 * Moves files into a versions tree under the time of archiving and thins the versions there by
 * age. Archive handles one file and thins its versions at once; clean walks the whole tree, groups
 * what it finds by VersionKey and thins group by group, and Serve repeats it on a timer. Both open
 * the tree through OpenStore and hold mutex_ throughout, then go through expire and toRemove. Ages
 * come from the tags in the names, not from file times, so a renamed version changes its age.
 */
#include "versioner/staggered.h"

#include <sys/stat.h>

#include <map>

#include "osutil/osutil.h"
#include "util/format.h"

namespace qm::versioner {

using internal::l;

namespace {

constexpr int64_t kDefaultMaxAge = 31536000;  // 365 days
constexpr int64_t kDefaultCleanInterval = 3600;

// A missing key and a malformed number both give def, while a well-formed 0 or negative number
// passes through and keeps its special meaning.
int64_t IntParam(const Params& params, const std::string& key, int64_t def) {
  auto it = params.find(key);
  if (it == params.end()) return def;
  auto v = internal::ParseInt(it->second);
  return v ? *v : def;
}

// File names come from peers: a list of them is logged with each name quoted.
std::string QuotedList(const std::vector<std::string>& names) {
  std::vector<std::string> quoted;
  for (const auto& n : names) quoted.push_back(Quote(n));
  return FormatList(quoted);
}

}  // namespace

// The tag of a version path, from its last element only: a directory's name says nothing
// about the age of what is in it.
std::string NameTag(std::string_view path) { return filenameTag(internal::BaseName(path)); }

// For "/v/d/report~20240131-235959.txt" the extension is ".txt" and the rest ends with "~" and the
// tag; cutting those 16 characters and putting the extension back gives "/v/d/report.txt".
std::string VersionKey(std::string_view path) {
  std::string_view ext = Ext(path);
  std::string tag = NameTag(path);
  std::string_view without_ext = path.substr(0, path.size() - ext.size());
  // A current-form name has its tag just before the extension, and cutting it out gives the
  // file's own path. Any other name (an older form carries its tag inside what looks like
  // the extension) is a key of its own: cutting there would reach into the file's name or
  // beyond the path's start and group versions of different files together.
  if (tag.empty() || !without_ext.ends_with("~" + tag)) return std::string(path);
  std::string key(without_ext.substr(0, without_ext.size() - tag.size() - 1));
  key += ext;
  return key;
}

// The last interval ends at max_age, so interval_.back().end serves toRemove both as the end of
// the weekly steps and as the age limit.
Staggered::Staggered(std::string folder_path, std::string versions_path, int64_t clean_interval,
                     int64_t max_age, WallClock wall, ::qm::Clock* timers)
    : clean_interval_(clean_interval),
      folder_path_(internal::TrimSlashes(std::move(folder_path))),
      interval_{{{30, 3600}, {3600, 86400}, {86400, 592000}, {604800, max_age}}},
      mutex_(sync::NewMutex()),
      clock_(wall ? std::move(wall) : WallClock([] { return std::chrono::system_clock::now(); })),
      wait_(timers != nullptr ? *timers : SystemClock()) {
  // Set in the body because versions_path_ is declared before folder_path_: in the initializer
  // list it would be built first, from a folder path that does not exist yet.
  versions_path_ = versions_path.empty() ? internal::JoinPath(folder_path_, kVersionsDirName)
                                         : internal::TrimSlashes(std::move(versions_path));
}

// The object's address tells several staggered versioners apart.
std::string Staggered::String() const { return fmt::format("staggered@{}", fmt::ptr(this)); }

std::string Staggered::GoString() const {
  return Sprintf(
      "&versioner.Staggered{versionsPath:%s, cleanInterval:%d, folderPath:%s, "
      "interval:[4]versioner.Interval{versioner.Interval{step:%d, end:%d}, "
      "versioner.Interval{step:%d, end:%d}, versioner.Interval{step:%d, end:%d}, "
      "versioner.Interval{step:%d, end:%d}}}",
      internal::GoQuote(versions_path_), clean_interval_, internal::GoQuote(folder_path_),
      interval_[0].step, interval_[0].end, interval_[1].step, interval_[1].end, interval_[2].step,
      interval_[2].end, interval_[3].step, interval_[3].end);
}

std::shared_ptr<Staggered> NewStaggered(const std::string& /*folder_id*/,
                                        const std::string& folder_path, const Params& params,
                                        WallClock wall, ::qm::Clock* timers) {
  int64_t max_age = IntParam(params, "maxAge", kDefaultMaxAge);
  int64_t clean_interval = IntParam(params, "cleanInterval", kDefaultCleanInterval);
  std::string versions_path;
  if (auto it = params.find("versionsPath"); it != params.end()) versions_path = it->second;
  if (versions_path.empty()) {
    l().Debugln("using default dir .qmversions");
  } else {
    l().Debugln("using dir", Quote(versions_path));
  }
  auto v = std::make_shared<Staggered>(folder_path, versions_path, clean_interval, max_age,
                                       std::move(wall), timers);
  l().Debugf("instantiated %s", v->GoString());
  return v;
}

// Gives a root and the versions directory's name relative to it. With create false a missing
// directory is not made: an outside one fails here with a not-exist error, while one inside the
// folder shows up as missing when the caller first looks at it.
Result<internal::Store> Staggered::OpenStore(bool create) {
  // A versions directory inside the folder is reached through the folder's root, so that
  // nothing a peer places in the folder can redirect it.
  std::string folder_abs = internal::AbsClean(folder_path_);
  std::string versions_abs = internal::AbsClean(versions_path_);
  // A shared prefix is not enough, the next character must be a slash: for the folder /data,
  // /data/old is inside, but /database/v has a "b" there and is not.
  if (versions_abs.size() > folder_abs.size() + 1 && versions_abs.starts_with(folder_abs) &&
      (folder_abs == "/" || versions_abs[folder_abs.size()] == '/')) {
    auto root = fs::OpenRoot(folder_path_);
    if (!root) return Unexpected(root.error());
    // Skips the folder and its slash: /data and /data/old give 6 and the name "old". The root
    // folder is itself the slash, so there only 1 is skipped.
    size_t skip = folder_abs == "/" ? 1 : folder_abs.size() + 1;
    internal::Store store{*root, folder_path_, versions_abs.substr(skip)};
    if (create) {
      if (auto err =
              internal::EnsureVersionsDir(store.root, store.dir, versions_path_, 0755, false)) {
        return Unexpected(err);
      }
    }
    return store;
  }

  // Elsewhere it is a directory of the user's choice, reached as configured.
  struct stat st {};
  if (::stat(versions_path_.c_str(), &st) != 0) {
    // Saved at once, since later calls may overwrite errno.
    int e = errno;
    Error err = Error::PathError("stat", versions_path_, e);
    if (!IsNotExist(err)) return Unexpected(err);
    if (!create) return Unexpected(err);
    l().Debugln("creating versions dir", Quote(versions_path_));
    (void)osutil::MkdirAll(versions_path_, 0755);
    (void)osutil::HideFile(versions_path_);
  }
  // The results of creating and hiding the directory are dropped; if it could not be made, this
  // open fails and reports it.
  auto root = fs::OpenRoot(versions_path_);
  if (!root) return Unexpected(root.error());
  return internal::Store{*root, versions_path_, "."};
}

Error Staggered::Archive(const std::string& path) {
  l().Debugln("Waiting for lock on ", Quote(versions_path_));
  // Held until return, so clean cannot walk or thin the tree while a file is being moved into it.
  sync::MutexLock lock(*mutex_);

  auto rel = internal::RelativePath(folder_path_, path);
  if (!rel) return rel.error();
  auto folder = fs::OpenRoot(folder_path_);
  if (!folder) return folder.error();
  auto info = internal::StatForArchive(*folder, *rel, path);
  if (!info) return info.error();
  if (!info->has_value()) return {};

  auto store = OpenStore(true);
  if (!store) return store.error();

  l().Debugln("archiving", Quote(path));
  std::string_view file = internal::BaseName(*rel);
  std::string target_dir = internal::JoinName(store->dir, internal::DirName(*rel));
  if (auto err = internal::MkdirAllExisting(store->root, target_dir, 0755)) return err;

  // The time of archiving, not the file's own: the intervals measure how long ago a version was
  // put away.
  std::string tag = TimeTag(clock_());
  std::string target = internal::JoinName(target_dir, taggedFilename(file, tag));
  l().Debugln("moving to", Quote(store->Full(target)));
  // Source and target have separate roots because the store may lie outside the folder.
  if (auto err = internal::MoveFile(*folder, *rel, store->root, target)) return err;

  // Listed after the move, so the new version takes part in the thinning and can itself be removed
  // when it follows a kept one too closely.
  auto versions = internal::ListVersions(store->root, target_dir, store->Full(target_dir), file);
  expire(*store, versions);
  return {};
}

void Staggered::RemoveVersion(const internal::Store& store, const std::string& path) {
  auto name = store.Name(path);
  Error err = name ? store.root.Remove(*name) : name.error();
  if (err) l().Warnf("Versioner: can't remove %q: %q", path, err.message());
}

// Goes through the versions from oldest to newest, which the list's order must provide, and
// compares each with the last one kept. Those over the maximum age are removed right here; those
// too close together are returned for expire to remove. Ages 70, 40, 20, 0 with step 30: 70 is
// kept as the oldest, 40 is 30 younger and kept, 20 is 20 younger than 40 and returned, 0 is 40
// younger than 40 and kept.
std::vector<std::string> Staggered::toRemove(const internal::Store& store,
                                             const std::vector<std::string>& versions,
                                             TimePoint now) {
  std::vector<std::string> result;
  int64_t reference_age = 0;
  bool first_file = true;
  const int64_t max_age = interval_.back().end;
  for (const auto& path : versions) {
    // A name without a valid tag has no age, so it is neither removed nor used as the reference
    // for the others.
    auto when = ParseTimeTag(NameTag(path));
    if (!when) {
      l().Debugf("Versioner: file name %q is invalid: %v", path, when.error());
      continue;
    }
    int64_t age = std::chrono::duration_cast<std::chrono::seconds>(now - *when).count();
    // An age equal to the maximum still stays, and a maximum of 0 or less turns the limit off.
    if (max_age > 0 && age > max_age) {
      l().Debugln("Versioner: File over maximum age -> delete ", Quote(path));
      RemoveVersion(store, path);
      continue;
    }
    // The oldest dated version is always kept.
    if (first_file) {
      first_file = false;
      reference_age = age;
      continue;
    }
    // The last interval is the fallback when no end lies above the age. Without a maximum age its
    // end is 0 or less, and versions of 592000 seconds or more get the weekly step this way.
    const Interval* in = &interval_.back();
    for (const auto& candidate : interval_) {
      if (candidate.end > age) {
        in = &candidate;
        break;
      }
    }
    // The younger version's age picks the step: for ages 7200 and 5000 it is 3600, and the gap of
    // 2200 is too small.
    if (reference_age - age < in->step) {
      l().Debugln("too many files in step -> delete", Quote(path));
      result.push_back(path);
    } else {
      // Moves on for kept versions only. Measuring from a removed one would let a dense run of
      // versions wear away completely.
      reference_age = age;
    }
  }
  return result;
}

void Staggered::expire(const internal::Store& store, const std::vector<std::string>& versions) {
  l().Debugln("Versioner: Expiring versions", QuotedList(versions));
  for (const auto& path : toRemove(store, versions, clock_())) {
    auto name = store.Name(path);
    // The error is a placeholder when the name is valid, as the lookup below then replaces it.
    Result<fs::FileInfo> info = Unexpected(name ? Error() : name.error());
    if (name) info = store.root.Lstat(*name);
    if (!info) {
      l().Warnln("versioner:", Quote(info.error().message()));
      continue;
    }
    // A directory can carry a name that looks like a version; it is left in place with its
    // contents.
    if (info->IsDir()) {
      l().Infof("non-file %q is named like a file version", path);
      continue;
    }
    RemoveVersion(store, path);
  }
}

void Staggered::clean() {
  l().Debugln("Versioner clean: Waiting for lock on", Quote(versions_path_));
  sync::MutexLock lock(*mutex_);
  l().Debugln("Versioner clean: Cleaning", Quote(versions_path_));

  // A run of the cleaner does not create the directory, and a missing one simply means there is
  // nothing to clean.
  auto store = OpenStore(false);
  if (!store) {
    if (!IsNotExist(store.error()))
      l().Warnln("Versioner: error scanning versions dir", Quote(store.error().message()));
    return;
  }
  // Needed for a directory inside the folder: OpenStore opened the folder's root without checking
  // that the versions directory exists.
  auto top = store->root.Lstat(store->dir);
  if (!top) {
    if (!IsNotExist(top.error()))
      l().Warnln("Versioner: error scanning versions dir", Quote(top.error().message()));
    return;
  }

  // Versions per file key in walk order, and entries per directory.
  std::map<std::string, std::vector<std::string>> versions;
  std::map<std::string, int> dir_counts;
  Error walk_err = store->root.Walk(
      store->dir, [&](const std::string& name, const fs::FileInfo& info, Error err) -> Error {
        if (err) return err;
        std::string full = store->Full(name);
        std::string parent = store->Full(internal::DirName(name));
        if (info.IsDir()) {
          // Starts the count at 0, so a directory must be visited before its entries add to it.
          dir_counts[full] = 0;
          if (name != store->dir) dir_counts[parent]++;
          return {};
        }
        dir_counts[parent]++;
        // Entries keep the walk's order within their key, and toRemove depends on that being
        // oldest first.
        versions[VersionKey(full)].push_back(full);
        return {};
      });
  if (walk_err) {
    l().Warnln("Versioner: error scanning versions dir", Quote(walk_err.message()));
    // Nothing has been removed yet. Going on with a partial walk could take a directory for empty
    // because its entries were not reached.
    return;
  }

  for (const auto& [key, list] : versions) expire(*store, list);

  // Counted before the expiry, so a directory that this run emptied goes in a later run.
  const std::string top_full = store->Full(store->dir);
  for (const auto& [dir, count] : dir_counts) {
    if (count != 0) continue;
    if (dir == top_full) {
      l().Debugln("Cleaner: versions dir is empty, don't delete", Quote(dir));
      continue;
    }
    l().Debugln("Cleaner: deleting empty directory", Quote(dir));
    auto name = store->Name(dir);
    Error err = name ? store->root.Remove(*name) : name.error();
    if (err) l().Warnln("Versioner: can't remove directory", Quote(dir), Quote(err.message()));
  }
  l().Debugln("Cleaner: Finished cleaning", Quote(versions_path_));
}

void Staggered::Serve() {
  clean();
  // With no interval only the first clean happens; the service then waits for its stop.
  const auto interval = clean_interval_ > 0
                            ? ::qm::Clock::Duration(std::chrono::seconds(clean_interval_))
                            : ::qm::Clock::Duration(-1);
  while (wait_.Sleep(interval)) clean();
}

// Serve ends when its Sleep returns false, so a clean that is already running is not cut short.
void Staggered::Stop() { wait_.Stop(); }

}  // namespace qm::versioner
