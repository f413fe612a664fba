// Persistent device and folder statistics: when a device was last seen, which file a folder
// last received and when its last scan finished. Kept in namespaces of the index database.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "db/instance.h"
#include "db/namespaced.h"

namespace qm::stats {

struct DeviceStatistics {
  db::Time LastSeen;  // JSON "lastSeen"
};

struct LastFile {
  db::Time At;           // JSON "at"
  std::string Filename;  // JSON "filename"
  bool Deleted = false;  // JSON "deleted"
  friend bool operator==(const LastFile&, const LastFile&) = default;
};

struct FolderStatistics {
  ::qm::stats::LastFile LastFile;  // JSON "lastFile"
  db::Time LastScan;               // JSON "lastScan"
};

// The JSON forms the REST API serves: times in RFC 3339 with nanoseconds.
std::string ToJSON(const DeviceStatistics& s);
std::string ToJSON(const FolderStatistics& s);

class DeviceStatisticsReference {
 public:
  // device is the device ID's text form.
  DeviceStatisticsReference(std::shared_ptr<db::Instance> db, std::string device);

  // Stores the current time as "lastSeen".
  void WasSeen();
  // The stored "lastSeen"; the Unix epoch in the local zone when none.
  db::Time GetLastSeen();
  DeviceStatistics GetStatistics();

 private:
  std::shared_ptr<db::NamespacedKV> ns_;
  std::string device_;
};

class FolderStatisticsReference {
 public:
  FolderStatisticsReference(std::shared_ptr<db::Instance> db, std::string folder);

  // Stores "lastFileAt" (now), "lastFileName" and "lastFileDeleted", one after the other.
  void ReceivedFile(std::string_view file, bool deleted);
  // Stores the current time as "lastScan".
  void ScanCompleted();
  // The zero LastFile unless both "lastFileAt" and "lastFileName" are stored.
  LastFile GetLastFile();
  // The stored "lastScan"; the zero time when none.
  db::Time GetLastScanTime();
  FolderStatistics GetStatistics();

 private:
  std::shared_ptr<db::NamespacedKV> ns_;
  std::string folder_;
};

std::shared_ptr<DeviceStatisticsReference> NewDeviceStatisticsReference(
    std::shared_ptr<db::Instance> db, std::string device);
std::shared_ptr<FolderStatisticsReference> NewFolderStatisticsReference(
    std::shared_ptr<db::Instance> db, std::string folder);

}  // namespace qm::stats
