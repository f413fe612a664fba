/*
 * Moves files into the folder's versions directory, stamps them with the wall-clock time of the
 * move, and later deletes those whose stamp has grown too old. Archive sets the stamps that
 * cleanoutArchive reads, and both hold one mutex while they change the tree. Serve paces the
 * clean-outs with a separate timer clock, so the age of a version and the wait between runs
 * advance independently.
 */
#include "versioner/trashcan.h"

#include "util/format.h"
#include "versioner/names.h"

namespace qm::versioner {

using internal::l;

namespace {

// (seconds, nanoseconds) of a time, the nanoseconds in [0, 1e9).
std::pair<int64_t, int64_t> Split(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1000000000, rem = ns % 1000000000;
  // Division truncates toward zero, so a time before 1970 can leave a negative remainder: -1 ns
  // splits into (0, -1) and is corrected to (-1, 999999999).
  if (rem < 0) {
    secs--;
    rem += 1000000000;
  }
  return {secs, rem};
}

}  // namespace

Trashcan::Trashcan(std::string folder_path, int cleanout_days, WallClock wall, ::qm::Clock* timers)
    : folder_path_(internal::TrimSlashes(std::move(folder_path))),
      cleanout_days_(cleanout_days),
      wait_(timers != nullptr ? *timers : SystemClock()),
      mutex_(sync::NewMutex()),
      clock_(wall ? std::move(wall) : WallClock([] { return std::chrono::system_clock::now(); })) {}

std::string Trashcan::String() const { return fmt::format("trashcan@{}", fmt::ptr(this)); }

std::string Trashcan::GoString() const {
  return Sprintf("&versioner.Trashcan{folderPath:%s, cleanoutDays:%d, stop:(chan struct {})(%s)}",
                 internal::GoQuote(folder_path_), cleanout_days_,
                 fmt::format("{}", fmt::ptr(&wait_)));
}

std::shared_ptr<Trashcan> NewTrashcan(const std::string& /*folder_id*/,
                                      const std::string& folder_path, const Params& params,
                                      WallClock wall, ::qm::Clock* timers) {
  // A missing key and unparsable text both give 0. A negative number is kept as it is; Serve
  // treats it like 0.
  int days = 0;
  if (auto it = params.find("cleanoutDays"); it != params.end()) {
    days = internal::ParseInt(it->second).value_or(0);
  }
  auto v = std::make_shared<Trashcan>(folder_path, days, std::move(wall), timers);
  l().Debugf("instantiated %s", v->GoString());
  return v;
}

Error Trashcan::Archive(const std::string& path) {
  auto rel = internal::RelativePath(folder_path_, path);
  if (!rel) return rel.error();
  auto root = fs::OpenRoot(folder_path_);
  if (!root) return root.error();
  auto info = internal::StatForArchive(*root, *rel, path);
  if (!info) return info.error();
  // Nothing at the path counts as success, and returning here leaves the versions directory
  // uncreated.
  if (!info->has_value()) return {};

  sync::MutexLock lock(*mutex_);
  const std::string versions(kVersionsDirName);
  if (auto err = internal::EnsureVersionsDir(
          *root, versions, internal::JoinPath(folder_path_, versions), 0777, true)) {
    return err;
  }
  l().Debugln("archiving", Quote(path));
  std::string target = internal::JoinName(versions, *rel);
  if (auto err = internal::MkdirAllExisting(*root, internal::DirName(target), 0777)) return err;
  l().Debugln("moving to", Quote(internal::JoinPath(folder_path_, target)));
  if (auto err = internal::MoveFile(*root, *rel, *root, target)) return err;

  // The clean-out ages versions by the time they were archived.
  fs::Time now = std::chrono::time_point_cast<std::chrono::nanoseconds>(clock_());
  (void)root->Chtimes(target, now, now);
  return {};
}

Error Trashcan::cleanoutArchive() {
  sync::MutexLock lock(*mutex_);
  auto root = fs::OpenRoot(folder_path_);
  if (!root) return root.error();
  const std::string versions(kVersionsDirName);
  auto top = root->Lstat(versions);
  if (!top) return IsNotExist(top.error()) ? Error() : top.error();
  // A file or link that only carries the name holds no versions; it is not ours to remove.
  if (!top->IsDir()) return {};

  // The cut-off is compared as (seconds, nanoseconds), so that any number of days works
  // without overflowing a nanosecond count: nothing younger than cleanoutDays is removed.
  auto [now_s, now_ns] = Split(clock_());
  // The cast must come before the multiplication, which in 32 bits would overflow above 24855
  // days. With 7 days the cut-off lies 604800 seconds back.
  const int64_t cut_s = now_s - static_cast<int64_t>(cleanout_days_) * 86400;
  const int64_t cut_ns = now_ns;

  std::string current_dir;
  bool have_dir = false;
  int count = 0;
  Error walk_err = root->Walk(
      versions, [&](const std::string& name, const fs::FileInfo& info, Error err) -> Error {
        if (err) return err;
        if (info.IsDir()) {
          // The walk reports a directory before its contents, so a directory is judged when the
          // next one is entered. A count of 0 may also mean that it holds only subdirectories;
          // Remove then fails on the non-empty directory and the error is dropped on purpose.
          if (have_dir && count == 0) (void)root->Remove(current_dir);
          current_dir = name;
          have_dir = true;
          count = 0;
          return {};
        }
        auto [m_s, m_ns] = Split(info.ModTime());
        if (m_s < cut_s || (m_s == cut_s && m_ns < cut_ns)) {
          (void)root->Remove(name);
        } else {
          count++;
        }
        return {};
      });
  if (walk_err) return walk_err;
  // The last directory has no successor to trigger the check above.
  if (have_dir && count == 0) (void)root->Remove(current_dir);
  return {};
}

void Trashcan::Serve() {
  l().Debugln(String(), "starting");
  ::qm::Clock::Duration wait = kFirstDelay;
  while (wait_.Sleep(wait)) {
    // Without a positive day count the loop still sleeps and wakes, so the service stays up until
    // Stop. A failed clean-out is only logged and the next one comes a day later.
    if (cleanout_days_ > 0) {
      if (auto err = cleanoutArchive()) l().Infoln("Cleaning trashcan:", Quote(err.message()));
    }
    wait = kInterval;
  }
  l().Debugln(String(), "stopping");
}

void Trashcan::Stop() { wait_.Stop(); }

}  // namespace qm::versioner
