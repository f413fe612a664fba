// The records the index database keeps besides the protocol's file records: version lists and
// the truncated file record, with their encodings, and the file view that walks hand out.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "protocol/messages.h"
#include "protocol/vector.h"
#include "util/error.h"

namespace qm::db {

inline const Error ErrInvalidLength{"proto: negative length found during unmarshaling"};
inline const Error ErrIntOverflow{"proto: integer overflow"};

// The description of a stored record type: its full name, its place in the package's
// schema and its fields.
struct FieldSchema {
  int32_t number;
  std::string_view name;
  std::string_view type;  // proto3 type, or the message type's full name
  bool repeated = false;
};
struct RecordSchema {
  std::string_view name;  // "db.FileVersion"
  int index;              // position in the schema of package db
  std::span<const FieldSchema> fields;
};

// One entry of a version list: which device holds which version.
struct FileVersion {
  protocol::Vector Version;
  std::string Device;  // the 32 bytes of the device ID

  size_t ProtoSize() const;
  // Writes the encoding at the start of buf, which holds at least ProtoSize() bytes.
  size_t MarshalTo(std::span<uint8_t> buf) const;
  std::string Marshal() const;
  // Decodes into this record without clearing it first.
  Error Unmarshal(std::span<const uint8_t> data);
  void Reset() { *this = FileVersion{}; }
  std::string String() const;
  static const RecordSchema& Schema();
  friend bool operator==(const FileVersion&, const FileVersion&) = default;
};

// The versions of one file, newest first; the first entry is the global version.
struct VersionList {
  std::vector<FileVersion> Versions;

  size_t ProtoSize() const;
  size_t MarshalTo(std::span<uint8_t> buf) const;
  std::string Marshal() const;
  Error Unmarshal(std::span<const uint8_t> data);
  void Reset() { Versions.clear(); }
  // "{{<version>, <device ID>}, ...}" for debug lines.
  std::string String() const;
  static const RecordSchema& Schema();
  friend bool operator==(const VersionList&, const VersionList&) = default;
};

// A file record without its block list, decoded from the stored bytes of a full record.
struct FileInfoTruncated {
  std::string Name;
  protocol::FileInfoType Type = protocol::FileInfoTypeFile;
  int64_t Size = 0;
  uint32_t Permissions = 0;
  int64_t ModifiedS = 0;
  int32_t ModifiedNs = 0;
  bool Deleted = false;
  bool Invalid = false;
  bool NoPermissions = false;
  protocol::Vector Version;
  int64_t Sequence = 0;

  const std::string& FileName() const { return Name; }
  int64_t FileSize() const;
  bool HasPermissionBits() const { return !NoPermissions; }
  bool IsDeleted() const { return Deleted; }
  bool IsDirectory() const { return Type == protocol::FileInfoTypeDirectory; }
  bool IsInvalid() const { return Invalid; }
  bool IsSymlink() const;
  std::chrono::system_clock::time_point ModTime() const;

  size_t ProtoSize() const;
  // The encoding of a FileInfo without blocks.
  size_t MarshalTo(std::span<uint8_t> buf) const;
  std::string Marshal() const;
  // Decodes the stored bytes of a FileInfo, skipping its block list.
  Error Unmarshal(std::span<const uint8_t> data);
  void Reset() { *this = FileInfoTruncated{}; }
  std::string String() const;
  static const RecordSchema& Schema();
  friend bool operator==(const FileInfoTruncated&, const FileInfoTruncated&) = default;
};

// Decodes the block list of the stored bytes of a FileInfo, skipping its other fields, into
// blocks: resized to the number of blocks, its elements' storage reused. On error blocks is
// partly filled.
Error UnmarshalBlocks(std::span<const uint8_t> data, std::vector<protocol::BlockInfo>& blocks);

// A registered record type: its schema and its codec over stored bytes.
struct RecordType {
  const RecordSchema* schema;
  // Decodes bytes as the record and gives its text form.
  Result<std::string> (*text)(std::span<const uint8_t> bytes);
  // Decodes bytes as the record and encodes it again.
  Result<std::string> (*reencode)(std::span<const uint8_t> bytes);
};

// The three stored record types in schema order: "db.FileVersion", "db.VersionList",
// "db.FileInfoTruncated". Registered when the program starts.
std::span<const RecordType> RegisteredRecords();
// The registered type of that full name, or null.
const RecordType* LookupRecord(std::string_view name);

// The common view of a full or a truncated file record. Callers that need more than the view
// offers take the concrete record with AsFileInfo or AsTruncated.
class FileIntf {
 public:
  FileIntf(protocol::FileInfo f) : rec_(std::move(f)) {}  // NOLINT: a view of either kind
  FileIntf(FileInfoTruncated f) : rec_(std::move(f)) {}   // NOLINT

  const std::string& FileName() const;
  int64_t FileSize() const;
  bool HasPermissionBits() const;
  bool IsDeleted() const;
  bool IsDirectory() const;
  bool IsInvalid() const;
  bool IsSymlink() const;

  // The full record, or null when this holds a truncated one.
  const protocol::FileInfo* AsFileInfo() const { return std::get_if<protocol::FileInfo>(&rec_); }
  protocol::FileInfo* AsFileInfo() { return std::get_if<protocol::FileInfo>(&rec_); }
  // The truncated record, or null when this holds a full one.
  const FileInfoTruncated* AsTruncated() const { return std::get_if<FileInfoTruncated>(&rec_); }
  FileInfoTruncated* AsTruncated() { return std::get_if<FileInfoTruncated>(&rec_); }

 private:
  std::variant<protocol::FileInfo, FileInfoTruncated> rec_;
};

// The callback of the walks: given one record, returns false to end the walk.
using Iterator = std::function<bool(const FileIntf&)>;

}  // namespace qm::db
