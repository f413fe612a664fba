#include "model/conflicts.h"

#include <time.h>

#include <algorithm>
#include <functional>

#include <fmt/format.h>

#include "model/model.h"

namespace qm::model {

namespace {

std::string_view lastElement(std::string_view name) {
  auto slash = name.rfind('/');
  return slash == std::string_view::npos ? name : name.substr(slash + 1);
}

std::string_view parentOf(std::string_view name) {
  auto slash = name.rfind('/');
  return slash == std::string_view::npos ? std::string_view(".") : name.substr(0, slash);
}

// Removal where a file that is already gone counts as removed.
Error removeIfThere(const fs::Root& root, std::string_view name) {
  Error err = root.Remove(name);
  if (err && err.Errno() == ENOENT) return {};
  return err;
}

// True when element is a conflict copy of the element base+ext in the form
// base ".sync-conflict-" ????????-?????? ext, where base and ext compare literally and each
// "?" stands for one character.
bool isCopyOf(std::string_view element, std::string_view base, std::string_view ext) {
  if (element.size() < base.size() + kConflictMarker.size() + ext.size()) return false;
  if (!element.starts_with(base) || !element.ends_with(ext)) return false;
  std::string_view rest = element.substr(base.size(), element.size() - base.size() - ext.size());
  if (!rest.starts_with(kConflictMarker)) return false;
  std::string_view stamp = rest.substr(kConflictMarker.size());
  // The stamp is 8 characters, "-", 6 characters; a UTF-8 character starts at every byte
  // that is not a continuation byte.
  size_t chars = 0;
  for (size_t i = 0; i < stamp.size(); ++i) {
    if ((stamp[i] & 0xC0) == 0x80) continue;
    if (chars == 8 && stamp[i] != '-') return false;
    ++chars;
  }
  return chars == 15;
}

void pruneCopies(const fs::Root& root, std::string_view name, const conflictMove& opts) {
  std::string_view element = lastElement(name);
  std::string_view ext = conflictExtension(element);
  std::string_view base = element.substr(0, element.size() - ext.size());
  std::string_view dir = parentOf(name);
  auto entries = root.ReadDir(dir);
  if (!entries) {
    l().Debugln(opts.who, "globbing for conflicts", entries.error());
    return;
  }
  std::vector<std::string> copies;
  for (auto& e : *entries) {
    if (isCopyOf(e, base, ext)) copies.push_back(std::move(e));
  }
  if (copies.size() <= static_cast<size_t>(opts.max_conflicts)) return;
  // The stamp sorts by time, so descending byte order puts the newest copies first.
  std::sort(copies.begin(), copies.end(), std::greater<>());
  for (size_t i = static_cast<size_t>(opts.max_conflicts); i < copies.size(); ++i) {
    std::string path = dir == "." ? copies[i] : fmt::format("{}/{}", dir, copies[i]);
    if (Error err = root.Remove(path)) l().Debugln(opts.who, "removing extra conflict", err);
  }
}

}  // namespace

bool inConflict(const protocol::Vector& current, const protocol::Vector& replacement,
                protocol::ShortID local_id) {
  if (current.Concurrent(replacement)) return true;
  return replacement.Counter(local_id) > current.Counter(local_id);
}

std::string_view conflictExtension(std::string_view name) {
  std::string_view element = lastElement(name);
  auto dot = element.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : element.substr(dot);
}

std::string conflictName(std::string_view name, fs::Time when, int suffix) {
  std::string_view ext = conflictExtension(name);
  std::string_view stem = name.substr(0, name.size() - ext.size());
  time_t secs = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(when));
  struct tm tm {};
  localtime_r(&secs, &tm);
  std::string out = fmt::format("{}{}{:04d}{:02d}{:02d}-{:02d}{:02d}{:02d}", stem, kConflictMarker,
                                tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                                tm.tm_min, tm.tm_sec);
  if (suffix > 0) out += fmt::format("-{}", suffix);
  out += ext;
  return out;
}

Error moveForConflict(const fs::Root& root, std::string_view name, const conflictMove& opts) {
  if (lastElement(name).find(kConflictMarker) != std::string_view::npos) {
    l().Infoln("Conflict for", logger::Quoted(root.FullPath(name)),
               "which is already a conflict copy; not copying again.");
    return removeIfThere(root, name);
  }
  if (opts.max_conflicts == 0) return removeIfThere(root, name);

  // Never replace an earlier copy: a copy made within the same second gets a suffix.
  constexpr int kMaxSuffix = 1000;
  Error err;
  for (int suffix = 0; suffix <= kMaxSuffix; ++suffix) {
    err = root.RenameNoReplace(name, conflictName(name, opts.now, suffix));
    if (!err || err.Errno() != EEXIST) break;
  }
  if (err && err.Errno() == ENOENT) err = {};
  if (opts.max_conflicts > 0) pruneCopies(root, name, opts);
  return err;
}

}  // namespace qm::model
