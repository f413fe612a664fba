// The staggered versioner: many recent versions of a file and fewer old ones. Versions are
// tagged with the time of archiving; within each interval of age two kept versions are at
// least the interval's step apart, and none is kept beyond the maximum age. A cleaner
// service thins the whole versions directory at start and every cleanInterval seconds.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sync/sync.h"
#include "util/clock.h"
#include "util/supervisor.h"
#include "versioner/internal.h"
#include "versioner/names.h"
#include "versioner/versioner.h"

namespace qm::versioner {

// Versions younger than end (seconds) are kept at least step seconds apart.
struct Interval {
  int64_t step;
  int64_t end;
};

class Staggered : public Versioner, public Service {
 public:
  // versions_path empty: the folder's ".qmversions". wall empty: the system clock; timers
  // null: the process's monotonic clock.
  Staggered(std::string folder_path, std::string versions_path, int64_t clean_interval,
            int64_t max_age, WallClock wall = {}, ::qm::Clock* timers = nullptr);

  Error Archive(const std::string& path) override;

  // The cleaner: a clean at once, then one every cleanInterval seconds (none more when it is
  // 0 or less) until Stop. A clean in progress finishes before Serve returns.
  void Serve() override;
  void Stop() override;
  std::string String() const override;
  std::string GoString() const;

  const std::string& versions_path() const { return versions_path_; }
  int64_t clean_interval() const { return clean_interval_; }
  const std::array<Interval, 4>& intervals() const { return interval_; }

  // One run of the cleaner over the whole versions directory.
  void clean();

 private:
  Result<internal::Store> OpenStore(bool create);
  void expire(const internal::Store& store, const std::vector<std::string>& versions);
  std::vector<std::string> toRemove(const internal::Store& store,
                                    const std::vector<std::string>& versions, TimePoint now);
  void RemoveVersion(const internal::Store& store, const std::string& path);

  std::string versions_path_;
  int64_t clean_interval_;
  std::string folder_path_;
  std::array<Interval, 4> interval_;
  std::unique_ptr<sync::Mutex> mutex_;

  WallClock clock_;
  internal::ServiceWait wait_;
};

// "maxAge" (seconds, default 31536000; 0 or less: no maximum), "cleanInterval" (seconds,
// default 3600), "versionsPath" (default: the folder's ".qmversions").
std::shared_ptr<Staggered> NewStaggered(const std::string& folder_id,
                                        const std::string& folder_path, const Params& params,
                                        WallClock wall = {}, ::qm::Clock* timers = nullptr);

// The grouping key of a version path: the path of the file it is a version of for a
// current-form name, the path itself for any other (older-form and undated names).
std::string VersionKey(std::string_view path);
// The tag of a version path's last element (filenameTag of its base name).
std::string NameTag(std::string_view path);

}  // namespace qm::versioner
