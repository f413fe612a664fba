// Small setting types of the configuration and their text forms.
#pragma once

#include <map>
#include <string>
#include <string_view>

namespace qm::config {

// Whether a folder sends and receives changes (read-write) or only sends its own (read-only).
enum class FolderType : int {
  FolderTypeReadWrite = 0,
  FolderTypeReadOnly = 1,
};
inline constexpr FolderType FolderTypeReadWrite = FolderType::FolderTypeReadWrite;
inline constexpr FolderType FolderTypeReadOnly = FolderType::FolderTypeReadOnly;

// "readwrite", "readonly"; "unknown" for any other value.
std::string String(FolderType t);
inline std::string MarshalText(FolderType t) { return String(t); }
// "readonly" (exactly) is read-only; every other text is read-write. Never fails.
FolderType UnmarshalFolderType(std::string_view text);

// The order in which a folder's puller fetches needed files.
enum class PullOrder : int {
  OrderRandom = 0,
  OrderAlphabetic = 1,
  OrderSmallestFirst = 2,
  OrderLargestFirst = 3,
  OrderOldestFirst = 4,
  OrderNewestFirst = 5,
};
inline constexpr PullOrder OrderRandom = PullOrder::OrderRandom;
inline constexpr PullOrder OrderAlphabetic = PullOrder::OrderAlphabetic;
inline constexpr PullOrder OrderSmallestFirst = PullOrder::OrderSmallestFirst;
inline constexpr PullOrder OrderLargestFirst = PullOrder::OrderLargestFirst;
inline constexpr PullOrder OrderOldestFirst = PullOrder::OrderOldestFirst;
inline constexpr PullOrder OrderNewestFirst = PullOrder::OrderNewestFirst;

// "random", "alphabetic", "smallestFirst", "largestFirst", "oldestFirst", "newestFirst";
// "unknown" for any other value.
std::string String(PullOrder o);
inline std::string MarshalText(PullOrder o) { return String(o); }
// One of the six texts, compared exactly; anything else reads as OrderRandom. Never fails.
PullOrder UnmarshalPullOrder(std::string_view text);

// A folder's versioning: the versioner's name (empty for none) and its parameters. The
// parameters are kept sorted by name, so the file lists them in a stable order.
struct VersioningConfiguration {
  std::string Type;
  std::map<std::string, std::string> Params;

  VersioningConfiguration Copy() const { return *this; }
  friend bool operator==(const VersioningConfiguration&, const VersioningConfiguration&) = default;
};

}  // namespace qm::config
