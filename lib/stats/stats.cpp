/*
 * Keeps statistics as single entries in a database namespace per device or folder, and renders
 * them as JSON. A reference opens its namespace once, in its constructor; after that its getters
 * read the database on each call, with no copy kept here. Entries that are not there turn into
 * default values instead of errors, so GetStatistics has a result for a new device or folder too.
 */
#include "stats/stats.h"

#include <nlohmann/json.hpp>

#include "logger/logger.h"

namespace qm::stats {
namespace {

// The logger is built on the first call, so this also works while other static objects are still
// being initialised.
const logger::Logger& l() {
  static const logger::Logger fl =
      logger::NewPackageFacility("stats", "Persistent device and folder statistics");
  return fl;
}

// Registered when the program starts, so the facility is listed (and its switch set) from the
// beginning rather than at first use.
[[maybe_unused]] const bool kFacilityRegistered = (l(), true);

// One type byte, then the ID, with no separator. Type 3 and "DEVICE-ID" put "lastSeen" at
// "\x03DEVICE-IDlastSeen"; another layout would no longer find the values already stored.
std::string Prefix(db::KeyType type, std::string_view id) {
  std::string p(1, char(type));
  p.append(id);
  return p;
}

}  // namespace

std::string ToJSON(const DeviceStatistics& s) {
  nlohmann::ordered_json j;
  j["lastSeen"] = s.LastSeen.String();
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string ToJSON(const FolderStatistics& s) {
  // ordered_json keeps insertion order; the plain type would sort "deleted" before "filename".
  nlohmann::ordered_json j;
  j["lastFile"]["at"] = s.LastFile.At.String();
  j["lastFile"]["filename"] = s.LastFile.Filename;
  j["lastFile"]["deleted"] = s.LastFile.Deleted;
  j["lastScan"] = s.LastScan.String();
  // File names need not be valid UTF-8. The replace handler substitutes bad bytes, where the
  // default one would throw.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// ns_ is declared before device_ and so is initialised first: the prefix must be built from device
// before the string is moved away.
DeviceStatisticsReference::DeviceStatisticsReference(std::shared_ptr<db::Instance> db,
                                                     std::string device)
    : ns_(db::NewNamespacedKV(std::move(db), Prefix(db::KeyTypeDeviceStatistic, device))),
      device_(std::move(device)) {}

void DeviceStatisticsReference::WasSeen() {
  l().Debugln("stats.DeviceStatisticsReference.WasSeen:", device_);
  ns_->PutTime("lastSeen", db::Time::Now());
}

// The fallback is the epoch of 1970, unlike the folder times, which fall back to the zero time of
// year 1.
db::Time DeviceStatisticsReference::GetLastSeen() {
  auto t = ns_->GetTime("lastSeen");
  if (!t) return db::Time::Unix(0, 0, db::Time::Zone::Local);
  l().Debugln("stats.DeviceStatisticsReference.GetLastSeen:", device_, t->String());
  return *t;
}

DeviceStatistics DeviceStatisticsReference::GetStatistics() { return {GetLastSeen()}; }

FolderStatisticsReference::FolderStatisticsReference(std::shared_ptr<db::Instance> db,
                                                     std::string folder)
    : ns_(db::NewNamespacedKV(std::move(db), Prefix(db::KeyTypeFolderStatistic, folder))),
      folder_(std::move(folder)) {}

void FolderStatisticsReference::ReceivedFile(std::string_view file, bool deleted) {
  l().Debugln("stats.FolderStatisticsReference.ReceivedFile:", folder_, file);
  ns_->PutTime("lastFileAt", db::Time::Now());
  ns_->PutString("lastFileName", file);
  ns_->PutBool("lastFileDeleted", deleted);
}

void FolderStatisticsReference::ScanCompleted() { ns_->PutTime("lastScan", db::Time::Now()); }

// The time and the name are both required, but a deleted flag that is absent or unreadable just
// counts as false.
LastFile FolderStatisticsReference::GetLastFile() {
  auto at = ns_->GetTime("lastFileAt");
  if (!at) return {};
  auto name = ns_->String("lastFileName");
  if (!name) return {};
  return {*at, *name, ns_->Bool("lastFileDeleted").value_or(false)};
}

db::Time FolderStatisticsReference::GetLastScanTime() {
  return ns_->GetTime("lastScan").value_or(db::Time{});
}

// Two separate reads, not one snapshot of the database.
FolderStatistics FolderStatisticsReference::GetStatistics() {
  return {GetLastFile(), GetLastScanTime()};
}

std::shared_ptr<DeviceStatisticsReference> NewDeviceStatisticsReference(
    std::shared_ptr<db::Instance> db, std::string device) {
  return std::make_shared<DeviceStatisticsReference>(std::move(db), std::move(device));
}

std::shared_ptr<FolderStatisticsReference> NewFolderStatisticsReference(
    std::shared_ptr<db::Instance> db, std::string folder) {
  return std::make_shared<FolderStatisticsReference>(std::move(db), std::move(folder));
}

}  // namespace qm::stats
