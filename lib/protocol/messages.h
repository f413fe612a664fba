// The messages of the block exchange protocol (schema "bep.proto", package "protocol") and the
// file record of the index database. Every message encodes itself with ProtoSize, MarshalTo,
// Marshal and Unmarshal; see protocol/proto.h.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/deviceid.h"
#include "protocol/proto.h"
#include "protocol/vector.h"

namespace qm::protocol {

inline constexpr int kBlockSize = 128 << 10;

// Enumerations. Values outside a table are kept as they arrived; their text is the number.

enum MessageType : int32_t {
  messageTypeClusterConfig = 0,
  messageTypeIndex = 1,
  messageTypeIndexUpdate = 2,
  messageTypeRequest = 3,
  messageTypeResponse = 4,
  messageTypeDownloadProgress = 5,
  messageTypePing = 6,
  messageTypeClose = 7,
};

enum MessageCompression : int32_t {
  MessageCompressionNone = 0,
  MessageCompressionLZ4 = 1,
};

// A device's compression setting.
enum Compression : int32_t {
  CompressMetadata = 0,
  CompressNever = 1,
  CompressAlways = 2,
};

enum FileInfoType : int32_t {
  FileInfoTypeFile = 0,
  FileInfoTypeDirectory = 1,
  FileInfoTypeSymlinkFile = 2,
  FileInfoTypeSymlinkDirectory = 3,
  FileInfoTypeSymlinkUnknown = 4,
};

enum ErrorCode : int32_t {
  ErrorCodeNoError = 0,
  ErrorCodeGeneric = 1,
  ErrorCodeNoSuchFile = 2,
  ErrorCodeInvalidFile = 3,
};

enum FileDownloadProgressUpdateType : int32_t {
  UpdateTypeAppend = 0,
  UpdateTypeForget = 1,
};

// The schema text of a value ("CLOSE", "ALWAYS", ...), or its decimal number.
std::string String(MessageType v);
std::string String(MessageCompression v);
std::string String(Compression v);
std::string String(FileInfoType v);
std::string String(ErrorCode v);
std::string String(FileDownloadProgressUpdateType v);

// Text forms of the compression setting, as the configuration writes it. UnmarshalText never
// fails: any text it does not know (other letter cases and the empty text included) reads as
// CompressMetadata.
std::string MarshalText(Compression c);
Error UnmarshalText(std::string_view text, Compression* c);
// The schema text, quoted: "\"ALWAYS\"".
std::string GoString(Compression c);

// Value-to-text and text-to-value tables of the enumerations.
const std::map<int32_t, std::string_view>& MessageType_name();
const std::map<std::string_view, int32_t>& MessageType_value();
const std::map<int32_t, std::string_view>& MessageCompression_name();
const std::map<std::string_view, int32_t>& MessageCompression_value();
const std::map<int32_t, std::string_view>& Compression_name();
const std::map<std::string_view, int32_t>& Compression_value();
const std::map<int32_t, std::string_view>& FileInfoType_name();
const std::map<std::string_view, int32_t>& FileInfoType_value();
const std::map<int32_t, std::string_view>& ErrorCode_name();
const std::map<std::string_view, int32_t>& ErrorCode_value();
const std::map<int32_t, std::string_view>& FileDownloadProgressUpdateType_name();
const std::map<std::string_view, int32_t>& FileDownloadProgressUpdateType_value();

// Names one generation of a device's index of a folder.
struct IndexID {
  uint64_t value = 0;

  constexpr IndexID() = default;
  constexpr IndexID(uint64_t v) : value(v) {}  // NOLINT: an IndexID is a number
  constexpr operator uint64_t() const { return value; }

  // "0x" and the number in upper-case hexadecimal, right-aligned in 16 characters with blanks.
  std::string String() const;
  // The 8 bytes big-endian: the form the index database keeps.
  std::vector<uint8_t> Marshal() const;
  // Exactly 8 bytes big-endian, else "incorrect IndexID length"; on error nothing changes.
  Error Unmarshal(std::span<const uint8_t> bytes);
};

// A new index ID of 64 secure random bits.
IndexID NewIndexID();

struct Hello {
  std::string DeviceName{};
  std::string ClientName{};
  std::string ClientVersion{};

  QM_PROTO_MESSAGE(Hello)
  template <typename M, typename V>
  static void Fields(M& m, V& v) {
    v(1, "device_name", "DeviceName", m.DeviceName);
    v(2, "client_name", "ClientName", m.ClientName);
    v(3, "client_version", "ClientVersion", m.ClientVersion);
  }
};

struct Header {
  MessageType Type = messageTypeClusterConfig;
  MessageCompression Compression = MessageCompressionNone;

  QM_PROTO_MESSAGE(Header)
  template <typename M, typename V>
  static void Fields(M& m, V& v) {
    v(1, "type", "Type", m.Type);
    v(2, "compression", "Compression", m.Compression);
  }
};

struct Device {
  DeviceID ID{};
  std::string Name{};
  std::vector<std::string> Addresses{};
  ::qm::protocol::Compression Compression = CompressMetadata;
  std::string CertName{};
  int64_t MaxSequence = 0;
  bool Introducer = false;
  ::qm::protocol::IndexID IndexID{};
  bool SkipIntroductionRemovals = false;

  QM_PROTO_MESSAGE(Device)
  template <typename M, typename V>
  static void Fields(M& m, V& v) {
    v(1, "id", "ID", m.ID);
    v(2, "name", "Name", m.Name);
    v(3, "addresses", "Addresses", m.Addresses);
    v(4, "compression", "Compression", m.Compression);
    v(5, "cert_name", "CertName", m.CertName);
    v(6, "max_sequence", "MaxSequence", m.MaxSequence);
    v(7, "introducer", "Introducer", m.Introducer);
    v(8, "index_id", "IndexID", m.IndexID);
    v(9, "skip_introduction_removals", "SkipIntroductionRemovals", m.SkipIntroductionRemovals);
  }
};

struct Folder {
  std::string ID{};
  std::string Label{};
  bool ReadOnly = false;
  bool IgnorePermissions = false;
  bool IgnoreDelete = false;
  bool DisableTempIndexes = false;
  std::vector<Device> Devices{};

  // The label quoted, then the ID in parentheses, for log lines.
  std::string Description() const;

  QM_PROTO_MESSAGE(Folder)
  template <typename M, typename V>
  static void Fields(M& m, V& v) {
    v(1, "id", "ID", m.ID);
    v(2, "label", "Label", m.Label);
    v(3, "read_only", "ReadOnly", m.ReadOnly);
    v(4, "ignore_permissions", "IgnorePermissions", m.IgnorePermissions);
    v(5, "ignore_delete", "IgnoreDelete", m.IgnoreDelete);
    v(6, "disable_temp_indexes", "DisableTempIndexes", m.DisableTempIndexes);
    v(16, "devices", "Devices", m.Devices);
  }
};

struct ClusterConfig {
  std::vector<Folder> Folders{};

  QM_PROTO_MESSAGE(ClusterConfig)
  template <typename M, typename V>
  static void Fields(M& m, V& v) {
    v(1, "folders", "Folders", m.Folders);
  }
};

// One block of a file: its position and length in bytes and the SHA-256 of its data.
struct BlockInfo {
  int64_t Offset = 0;
  int32_t Size = 0;
  std::vector<uint8_t> Hash{};

  // True for a whole block (131072 bytes) of zeros, judged by its hash.
  bool IsEmpty() const;

  // String gives "Block{offset/size/hash in hex}"; equal blocks give equal texts.
  QM_PROTO_MESSAGE(BlockInfo)
  template <typename M, typename V>
  static void Fields(M& m, V& v) {
    v(1, "offset", "Offset", m.Offset);
    v(2, "size", "Size", m.Size);
    v(3, "hash", "Hash", m.Hash);
  }
};

// The SHA-256 of one block of zeros.
const std::vector<uint8_t>& EmptyBlockHash();

// secs seconds plus nanos nanoseconds after the epoch, as FileInfo::ModTime reads its fields.
std::chrono::system_clock::time_point ModTimeOf(int64_t secs, int32_t nanos);

// One entry of an index; also the index database's file record.
struct FileInfo {
  std::string Name{};  // "/"-separated on the wire
  FileInfoType Type = FileInfoTypeFile;
  int64_t Size = 0;
  uint32_t Permissions = 0;
  int64_t ModifiedS = 0;
  int32_t ModifiedNs = 0;
  bool Deleted = false;
  bool Invalid = false;
  bool NoPermissions = false;
  Vector Version{};
  int64_t Sequence = 0;
  std::vector<BlockInfo> Blocks{};

  const std::string& FileName() const { return Name; }
  // 0 when deleted, 128 for a directory, else Size.
  int64_t FileSize() const;
  bool HasPermissionBits() const { return !NoPermissions; }
  bool IsDeleted() const { return Deleted; }
  bool IsDirectory() const { return Type == FileInfoTypeDirectory; }
  bool IsInvalid() const { return Invalid; }
  bool IsSymlink() const;
  // ModifiedS seconds plus ModifiedNs nanoseconds after the epoch (nanoseconds outside one
  // second carry into the seconds). Times beyond the clock's range (about 292 years either
  // side of the epoch) give its first or last instant.
  std::chrono::system_clock::time_point ModTime() const;
  // True when this version wins a conflict against other: a live entry beats a deleted one,
  // then the later modification time, then the higher first differing version counter.
  bool WinsConflict(const FileInfo& other) const;

  // String gives a one-line debug text with the type's name and the modification time.
  QM_PROTO_MESSAGE(FileInfo)
  template <typename M, typename V>
  static void Fields(M& m, V& v) {
    v(1, "name", "Name", m.Name);
    v(2, "type", "Type", m.Type);
    v(3, "size", "Size", m.Size);
    v(4, "permissions", "Permissions", m.Permissions);
    v(5, "modified_s", "ModifiedS", m.ModifiedS);
    v(6, "deleted", "Deleted", m.Deleted);
    v(7, "invalid", "Invalid", m.Invalid);
    v(8, "no_permissions", "NoPermissions", m.NoPermissions);
    v(9, "version", "Version", m.Version);
    v(10, "sequence", "Sequence", m.Sequence);
    v(11, "modified_ns", "ModifiedNs", m.ModifiedNs);
    v(16, "Blocks", "Blocks", m.Blocks);
  }
};

struct Index {
  std::string Folder{};
  std::vector<FileInfo> Files{};

  QM_PROTO_MESSAGE(Index)
  template <typename M, typename V>
  static void Fields(M& m, V& v) {
    v(1, "folder", "Folder", m.Folder);
    v(2, "files", "Files", m.Files);
  }
};

struct IndexUpdate {
  std::string Folder{};
  std::vector<FileInfo> Files{};

  QM_PROTO_MESSAGE(IndexUpdate)
  template <typename M, typename V>
  static void Fields(M& m, V& v) {
    v(1, "folder", "Folder", m.Folder);
    v(2, "files", "Files", m.Files);
  }
};

struct Request {
  int32_t ID = 0;
  std::string Folder{};
  std::string Name{};
  int64_t Offset = 0;
  int32_t Size = 0;
  std::vector<uint8_t> Hash{};
  bool FromTemporary = false;

  QM_PROTO_MESSAGE(Request)
  template <typename M, typename V>
  static void Fields(M& m, V& v) {
    v(1, "id", "ID", m.ID);
    v(2, "folder", "Folder", m.Folder);
    v(3, "name", "Name", m.Name);
    v(4, "offset", "Offset", m.Offset);
    v(5, "size", "Size", m.Size);
    v(6, "hash", "Hash", m.Hash);
    v(7, "from_temporary", "FromTemporary", m.FromTemporary);
  }
};

struct Response {
  int32_t ID = 0;
  std::vector<uint8_t> Data{};
  ErrorCode Code = ErrorCodeNoError;

  QM_PROTO_MESSAGE(Response)
  template <typename M, typename V>
  static void Fields(M& m, V& v) {
    v(1, "id", "ID", m.ID);
    v(2, "data", "Data", m.Data);
    v(3, "code", "Code", m.Code);
  }
};

struct FileDownloadProgressUpdate {
  FileDownloadProgressUpdateType UpdateType = UpdateTypeAppend;
  std::string Name{};
  Vector Version{};
  std::vector<int32_t> BlockIndexes{};  // never packed on the wire

  QM_PROTO_MESSAGE(FileDownloadProgressUpdate)
  template <typename M, typename V>
  static void Fields(M& m, V& v) {
    v(1, "update_type", "UpdateType", m.UpdateType);
    v(2, "name", "Name", m.Name);
    v(3, "version", "Version", m.Version);
    v(4, "block_indexes", "BlockIndexes", m.BlockIndexes);
  }
};

struct DownloadProgress {
  std::string Folder{};
  std::vector<FileDownloadProgressUpdate> Updates{};

  QM_PROTO_MESSAGE(DownloadProgress)
  template <typename M, typename V>
  static void Fields(M& m, V& v) {
    v(1, "folder", "Folder", m.Folder);
    v(2, "updates", "Updates", m.Updates);
  }
};

struct Ping {
  QM_PROTO_MESSAGE(Ping)
  template <typename M, typename V>
  static void Fields(M&, V&) {}
};

struct Close {
  std::string Reason{};

  QM_PROTO_MESSAGE(Close)
  template <typename M, typename V>
  static void Fields(M& m, V& v) {
    v(1, "reason", "Reason", m.Reason);
  }
};

}  // namespace qm::protocol

template <>
struct fmt::formatter<qm::protocol::IndexID> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(qm::protocol::IndexID id, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(id.String(), ctx);
  }
};
