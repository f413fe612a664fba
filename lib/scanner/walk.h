// The folder walker: walks a folder (or some sub-paths of it), compares every entry with the
// record the index holds, and delivers a record for each new or changed file, directory and
// symbolic link. Files arrive after the hashers have filled in their blocks.
//
// Every file operation resolves beneath the folder root without following links; links are
// reported as links. The walker never reports deletions and writes nothing to the index.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fs/mtimefs.h"
#include "fs/root.h"
#include "ignore/ignore.h"
#include "protocol/messages.h"
#include "scanner/blocks.h"
#include "scanner/tempname.h"
#include "symlinks/symlinks.h"
#include "util/chan.h"

namespace qm::scanner {

using protocol::FileInfo;

// The index's current record of a folder-relative name.
class CurrentFiler {
 public:
  virtual ~CurrentFiler() = default;
  virtual bool CurrentFile(const std::string& name, FileInfo& out) const = 0;
};

// Permission bits sent in records.
inline constexpr uint32_t maskModePerm = 0755;

struct Config {
  std::string Folder;             // folder ID, for progress events
  std::string Dir;                // absolute path of the folder root
  std::vector<std::string> Subs;  // folder-relative sub-paths; empty: the whole folder
  int BlockSize = protocol::kBlockSize;
  ignore::Matcher* Matcher = nullptr;                   // may be absent
  const ::qm::scanner::TempNamer* TempNamer = nullptr;  // absent: nothing is temporary
  std::chrono::nanoseconds TempLifetime{0};
  const ::qm::scanner::CurrentFiler* CurrentFiler = nullptr;  // absent: no records
  // Folder-relative lstat; absent: the root's own Lstat. The model passes the folder's MtimeFS.
  const fs::Lstater* Lstater = nullptr;
  bool IgnorePerms = false;
  bool AutoNormalize = false;
  int Hashers = 1;
  protocol::ShortID ShortID;
  int ProgressTickIntervalS = 0;  // 0 means 2; negative: no progress events
  // Closed by the caller to abandon the walk; the default is never closed.
  Chan<std::monostate> Cancel;
};

// One running walk. Read Output until it is closed; destroying the walk cancels what is
// left of it and waits for its tasks.
class Walker {
 public:
  virtual ~Walker() = default;
  virtual Chan<FileInfo>& Output() = 0;
};

// Starts a walk. Errors: the root cannot be examined, or is not a directory
// (Dir + ": not a directory").
qm::Result<std::unique_ptr<Walker>> Walk(Config cfg);

using symlinks::TargetDirectory;
using symlinks::TargetFile;
using symlinks::TargetType;
using symlinks::TargetUnknown;

// The record type of a link with that kind of target; another kind is a bug.
protocol::FileInfoType SymlinkType(TargetType t);
// Whether a record's link type fits the kind; an unknown kind fits every link type.
bool SymlinkTypeEqual(TargetType t, const FileInfo& f);

}  // namespace qm::scanner
