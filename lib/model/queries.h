// The answers of the model's folder and device queries.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "db/counts.h"
#include "db/structs.h"
#include "events/events.h"
#include "protocol/connection.h"

namespace qm::model {

// One device's connection state.
struct ConnectionInfo {
  protocol::Statistics Statistics;
  bool Connected = false;
  bool Paused = false;
  std::string Address;
  std::string ClientVersion;
  std::string Type;

  // {"at", "inBytesTotal", "outBytesTotal", "connected", "paused", "address", "clientVersion",
  // "type"}
  events::Data json() const;
};

struct ConnectionStatsResult {
  std::map<std::string, ConnectionInfo> connections;  // by device ID text
  ConnectionInfo total;
};

// How far a device has come with a folder.
struct FolderCompletion {
  double CompletionPct = 0;
  int64_t NeedBytes = 0;
  int64_t GlobalBytes = 0;
  int64_t NeedDeletes = 0;
};

// One page of what the local device needs.
struct NeedPage {
  std::vector<db::FileInfoTruncated> progress;
  std::vector<db::FileInfoTruncated> queued;
  std::vector<db::FileInfoTruncated> rest;
  int total = 0;
};

// Adds one record: a deletion, a directory, a link or a file, and its bytes.
void addSizeOfFile(db::Counts& counts, const db::FileIntf& f);

// The chunk of list that a page takes: advances skip and get past it.
std::vector<std::string> takePageChunk(const std::vector<std::string>& list, int64_t& skip,
                                       int64_t& get);

}  // namespace qm::model
