#include "model/conflicts.h"

#include <fmt/format.h>
#include <time.h>

#include <algorithm>
#include <functional>
#include <optional>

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

// Where a conflict copy sits among the copies of one file: its stamp, then the suffix that a
// copy made in the same second as an earlier one carries (0 for none).
struct copyOrder {
  std::string_view stamp;
  uint64_t suffix = 0;
  auto operator<=>(const copyOrder&) const = default;
};

// The order of element when it is a conflict copy of the element base+ext in the form
// base ".sync-conflict-" ????????-?????? ["-" N] ext, where base and ext compare literally,
// each "?" stands for one character and N is a decimal number; nothing otherwise.
std::optional<copyOrder> copyOf(std::string_view element, std::string_view base,
                                std::string_view ext) {
  if (element.size() < base.size() + kConflictMarker.size() + ext.size()) return std::nullopt;
  if (!element.starts_with(base) || !element.ends_with(ext)) return std::nullopt;
  std::string_view rest = element.substr(base.size(), element.size() - base.size() - ext.size());
  if (!rest.starts_with(kConflictMarker)) return std::nullopt;
  rest.remove_prefix(kConflictMarker.size());
  // The stamp is 8 characters, "-", 6 characters; a UTF-8 character starts at every byte
  // that is not a continuation byte.
  size_t chars = 0, i = 0;
  for (; i < rest.size(); ++i) {
    if ((rest[i] & 0xC0) == 0x80) continue;
    if (chars == 15) break;
    if (chars == 8 && rest[i] != '-') return std::nullopt;
    ++chars;
  }
  if (chars != 15) return std::nullopt;
  copyOrder order{rest.substr(0, i)};
  std::string_view suffix = rest.substr(i);
  if (suffix.empty()) return order;
  if (suffix.size() < 2 || suffix.size() > 10 || suffix[0] != '-') return std::nullopt;
  for (char c : suffix.substr(1)) {
    if (c < '0' || c > '9') return std::nullopt;
    order.suffix = order.suffix * 10 + static_cast<uint64_t>(c - '0');
  }
  return order;
}

// The conflict copies of name beside it: the directory listing and, for each copy, its order
// and its index in the listing.
struct copyList {
  std::vector<std::string> entries;
  std::vector<std::pair<copyOrder, size_t>> copies;
};

Result<copyList> listCopies(const fs::Root& root, std::string_view name) {
  std::string_view element = lastElement(name);
  std::string_view ext = conflictExtension(element);
  std::string_view base = element.substr(0, element.size() - ext.size());
  auto entries = root.ReadDir(parentOf(name));
  if (!entries) return Unexpected(entries.error());
  copyList out{std::move(*entries), {}};
  for (size_t i = 0; i < out.entries.size(); ++i) {
    if (auto order = copyOf(out.entries[i], base, ext)) out.copies.emplace_back(*order, i);
  }
  return out;
}

// The first suffix for a copy stamped like copy_name that comes after every copy made in that
// second, so the newest copy always sorts as the newest even where older ones were pruned.
int nextSuffix(const fs::Root& root, std::string_view name, std::string_view copy_name) {
  std::string_view element = lastElement(name);
  std::string_view ext = conflictExtension(element);
  auto stamped =
      copyOf(lastElement(copy_name), element.substr(0, element.size() - ext.size()), ext);
  auto list = listCopies(root, name);
  if (!stamped || !list) return 1;
  uint64_t highest = 0;
  for (const auto& [order, _] : list->copies) {
    if (order.stamp == stamped->stamp) highest = std::max(highest, order.suffix);
  }
  return static_cast<int>(std::min<uint64_t>(highest, 1000000)) + 1;
}

void pruneCopies(const fs::Root& root, std::string_view name, const conflictMove& opts) {
  std::string_view dir = parentOf(name);
  auto list = listCopies(root, name);
  if (!list) {
    l().Debugln(opts.who, "globbing for conflicts", list.error());
    return;
  }
  auto& copies = list->copies;
  if (copies.size() <= static_cast<size_t>(opts.max_conflicts)) return;
  // The stamp sorts by time and a higher suffix came later in the same second, so descending
  // order puts the newest copies first.
  std::sort(copies.begin(), copies.end(), std::greater<>());
  for (size_t i = static_cast<size_t>(opts.max_conflicts); i < copies.size(); ++i) {
    const std::string& copy = list->entries[copies[i].second];
    std::string path = dir == "." ? copy : fmt::format("{}/{}", dir, copy);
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
  constexpr int kMaxTries = 1000;
  const std::string first = conflictName(name, opts.now);
  Error err = root.RenameNoReplace(name, first);
  if (err && err.Errno() == EEXIST) {
    const int from = nextSuffix(root, name, first);
    for (int suffix = from; suffix < from + kMaxTries; ++suffix) {
      err = root.RenameNoReplace(name, conflictName(name, opts.now, suffix));
      if (!err || err.Errno() != EEXIST) break;
    }
  }
  if (err && err.Errno() == ENOENT) err = {};
  if (opts.max_conflicts > 0) pruneCopies(root, name, opts);
  return err;
}

}  // namespace qm::model
