/*
 * Maps setting types to their texts and back. A folder type or pull order outside its enumeration
 * prints as "unknown", and an unrecognized text reads as a default, so reading a setting reports
 * no error.
 */
#include "config/types.h"

#include "config/config.h"
#include "protocol/messages.h"

namespace qm::config {

std::string String(FolderType t) {
  switch (t) {
    case FolderTypeReadWrite:
      return "readwrite";
    case FolderTypeReadOnly:
      return "readonly";
  }
  return "unknown";
}

FolderType UnmarshalFolderType(std::string_view text) {
  return text == "readonly" ? FolderTypeReadOnly : FolderTypeReadWrite;
}

namespace {
// Indexed by the PullOrder value in both directions, so the entries must keep the order of the
// enumeration: value 2 is "smallestFirst".
constexpr std::string_view kPullOrderNames[] = {"random",       "alphabetic",  "smallestFirst",
                                                "largestFirst", "oldestFirst", "newestFirst"};
}  // namespace

std::string String(PullOrder o) {
  // A cast can put any int into the enumeration, so both ends are checked before the value is used
  // as an index.
  const int i = static_cast<int>(o);
  if (i < 0 || i >= static_cast<int>(std::size(kPullOrderNames))) return "unknown";
  return std::string(kPullOrderNames[i]);
}

PullOrder UnmarshalPullOrder(std::string_view text) {
  for (size_t i = 0; i < std::size(kPullOrderNames); i++) {
    if (text == kPullOrderNames[i]) return static_cast<PullOrder>(i);
  }
  return OrderRandom;
}

std::string CompressionText(protocol::Compression c) { return protocol::MarshalText(c); }

protocol::Compression CompressionFromText(std::string_view text) {
  protocol::Compression c = protocol::CompressMetadata;
  (void)protocol::UnmarshalText(text, &c);  // never fails: unknown texts read as metadata
  return c;
}

}  // namespace qm::config
