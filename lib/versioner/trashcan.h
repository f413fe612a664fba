// The trash-can versioner: keeps the last version of each replaced or deleted file under its
// own relative path in the folder's ".qmversions" directory, and, as a service, empties it
// once a day of versions archived more than cleanoutDays ago.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "sync/sync.h"
#include "util/clock.h"
#include "util/supervisor.h"
#include "versioner/internal.h"
#include "versioner/versioner.h"

namespace qm::versioner {

class Trashcan : public Versioner, public Service {
 public:
  // The first clean-out runs this long after Serve starts, the later ones kInterval apart.
  static constexpr auto kFirstDelay = std::chrono::seconds(60);
  static constexpr auto kInterval = std::chrono::hours(24);

  // wall empty: the system clock; timers null: the process's monotonic clock.
  Trashcan(std::string folder_path, int cleanout_days, WallClock wall = {},
           ::qm::Clock* timers = nullptr);

  Error Archive(const std::string& path) override;

  // The clean-out loop, until Stop.
  void Serve() override;
  void Stop() override;
  // "trashcan@0x...": the service's name.
  std::string String() const override;
  std::string GoString() const;

  int cleanout_days() const { return cleanout_days_; }

  // Removes versions archived more than cleanoutDays ago and directories left empty.
  Error cleanoutArchive();

 private:
  std::string folder_path_;
  int cleanout_days_;
  internal::ServiceWait wait_;

  std::unique_ptr<sync::Mutex> mutex_;  // orders archives against clean-outs
  WallClock clock_;
};

// "cleanoutDays": a signed decimal integer; anything else gives 0 (no clean-out).
std::shared_ptr<Trashcan> NewTrashcan(const std::string& folder_id, const std::string& folder_path,
                                      const Params& params, WallClock wall = {},
                                      ::qm::Clock* timers = nullptr);

}  // namespace qm::versioner
