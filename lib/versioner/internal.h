// Helpers shared by the versioners of this package.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fs/root.h"
#include "logger/logger.h"
#include "util/clock.h"
#include "util/error.h"

namespace qm::versioner::internal {

// The "versioner" logging facility. Paths and error texts carry names that peers chose, so
// log lines quote them.
const logger::Logger& l();

// A signed decimal integer within int's range ("+5", "-3"); nothing for anything else,
// blanks included.
std::optional<int> ParseInt(std::string_view s);

// path without trailing separators ("/" stays "/").
std::string TrimSlashes(std::string path);

// path relative to folder, refused when path is not strictly beneath folder or the
// remainder is not a plain relative name.
Result<std::string> RelativePath(std::string_view folder, std::string_view path);

// Joins root-relative names; an empty or "." side gives the other one.
std::string JoinName(std::string_view dir, std::string_view name);
// The directory part of a root-relative name, "" for a name at the top.
std::string_view DirName(std::string_view name);
// The last element of a name.
std::string_view BaseName(std::string_view name);
// dir joined with name for messages, where dir is a path on disk.
std::string JoinPath(std::string_view dir, std::string_view name);

// Moves from_name beneath from to to_name beneath to, replacing a file at to_name, under
// the process-wide rename lock. Within one root this is Root::TryRename; across roots it is
// one renameat() between the two parent directories.
Error MoveFile(const fs::Root& from, std::string_view from_name, const fs::Root& to,
               std::string_view to_name);

// True when name is stem + "~" + a YYYYMMDD-HHMMSS shaped tag + ext.
bool MatchesTagged(std::string_view name, std::string_view stem, std::string_view ext);

// The versions of the file "base" in directory dir of root, current and older forms, as
// full paths (prefix joined with the entry name) sorted ascending without duplicates. A
// failed listing logs "globbing:" and gives an empty list.
std::vector<std::string> ListVersions(const fs::Root& root, std::string_view dir,
                                      std::string_view prefix, std::string_view base);

// Literal form of a record for "instantiated %#v" debug lines.
std::string GoQuote(std::string_view s);

}  // namespace qm::versioner::internal

namespace qm::versioner::internal {

// The start of every Archive: the lstat of the file. Nothing (after a debug line) when no
// file is there; other errors are returned.
Result<std::optional<fs::FileInfo>> StatForArchive(const fs::Root& root, std::string_view name,
                                                   std::string_view full_path);

// Makes sure the versions directory dir exists beneath root: created with its parents
// (mode) and hidden when missing. A creation failure is returned only with fail_on_create.
Error EnsureVersionsDir(const fs::Root& root, std::string_view dir, std::string_view full_path,
                        mode_t mode, bool fail_on_create);

// MkdirAll that accepts a directory that is already there.
Error MkdirAllExisting(const fs::Root& root, std::string_view dir, mode_t mode);

}  // namespace qm::versioner::internal

namespace qm::versioner::internal {

// Lexically cleaned path: repeated "/", "." elements and ".." after a name removed; a
// relative path is first made absolute against the working directory.
std::string AbsClean(std::string_view path);

// Where versions are kept: a directory beneath an open root.
struct Store {
  fs::Root root;
  std::string root_path;  // what root was opened on, for full paths
  std::string dir;        // the versions directory relative to root, "." for root itself

  std::string Full(std::string_view name) const { return JoinPath(root_path, name); }
  // The root-relative name of a full path made by Full.
  Result<std::string> Name(std::string_view full) const;
};

// The waiting of a service loop: sleeps on a timer clock until the time has passed or Stop.
class ServiceWait {
 public:
  explicit ServiceWait(::qm::Clock& clock);
  // Ends the current and every later Sleep.
  void Stop();
  // True when d has passed on the clock, false when stopped. A negative d waits for Stop only.
  bool Sleep(::qm::Clock::Duration d);

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    bool stopped = false;
    uint64_t fired = 0;  // the last sleep whose timer fired
  };
  ::qm::Clock& clock_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
  uint64_t sleeps_ = 0;
};

}  // namespace qm::versioner::internal
