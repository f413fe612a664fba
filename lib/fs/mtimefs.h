// The modification-time overlay of one folder.
//
// Some filesystems coarsen or ignore the modification time the program sets. When a time is
// set through the overlay, the pair (time the file actually got, time that was wanted) is
// stored; as long as the file still has exactly the actual time, Lstat reports the wanted
// one. A record that no longer matches is ignored; the next Chtimes replaces or deletes it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "fs/fileinfo.h"
#include "fs/root.h"
#include "util/error.h"

namespace qm::fs {

// The small store the overlay keeps its records in (the folder's modification-time namespace
// of the index database). Reads report absence for any failure; writes drop their errors.
class Database {
 public:
  virtual ~Database() = default;
  // The stored bytes, or nothing when absent.
  virtual std::optional<std::string> Bytes(const std::string& key) = 0;
  virtual void Delete(const std::string& key) = 0;
  virtual void PutBytes(const std::string& key, const std::string& bytes) = 0;
};

// A Database held in memory, for tests and benchmarks.
class MemoryDatabase : public Database {
 public:
  std::optional<std::string> Bytes(const std::string& key) override;
  void Delete(const std::string& key) override { values.erase(key); }
  void PutBytes(const std::string& key, const std::string& bytes) override { values[key] = bytes; }

  std::map<std::string, std::string> values;
};

// Anything that answers lstat for a folder-relative name.
class Lstater {
 public:
  virtual ~Lstater() = default;
  virtual Result<FileInfo> Lstat(std::string_view name) const = 0;
  // What Lstat reports for name, given seen: what an lstat of that very entry just gave (a
  // walk's, made relative to the directory it is listing). The default looks again; a
  // layer that only adjusts the plain lstat's report applies itself to seen instead, which
  // saves resolving the name once more.
  virtual Result<FileInfo> LstatSeen(std::string_view name, const FileInfo& seen) const {
    (void)seen;
    return Lstat(name);
  }
};

// Sets a file's access and modification times (replaceable for filesystems under test).
using ChtimesFunc =
    std::function<Error(const Root& root, std::string_view name, Time atime, Time mtime)>;

class MtimeFS : public Lstater {
 public:
  // Names given to the operations are relative to root; records are keyed by the file's full
  // path (root.FullPath(name)).
  MtimeFS(std::shared_ptr<Database> db, Root root);

  // Sets the times (an error of that call is ignored), then lstats the file (that error is
  // returned) and stores (actual, mtime), or deletes the record when the file got mtime.
  Error Chtimes(std::string_view name, Time atime, Time mtime) const;
  // The same, name's directory resolved through cache (see ParentCache).
  Error Chtimes(std::string_view name, Time atime, Time mtime, ParentCache& cache) const;
  // The record keeping of Chtimes alone, for a file at name that was given mtime by other
  // means (on its descriptor, say, before it was renamed to name) and then showed actual.
  void Record(std::string_view name, Time actual, Time mtime) const;
  // lstat of name, reporting the wanted time while the file has the recorded actual time.
  Result<FileInfo> Lstat(std::string_view name) const override;
  Result<FileInfo> Lstat(std::string_view name, ParentCache& cache) const;
  // The same applied to seen, with no second lstat.
  Result<FileInfo> LstatSeen(std::string_view name, const FileInfo& seen) const override;

  // Replaces the call that sets times (the default is Root::Chtimes).
  void SetChtimes(ChtimesFunc fn) { chtimes_ = std::move(fn); }

 private:
  std::shared_ptr<Database> db_;
  Root root_;
  ChtimesFunc chtimes_;  // empty: Root::Chtimes

  FileInfo Overlay(std::string_view name, const FileInfo& info) const;
};

// The 15-byte time form of the store: version 1, seconds since 0001-01-01 UTC (big-endian
// int64), nanoseconds (big-endian int32), zone offset in minutes (big-endian int16, -1 for
// UTC). offset_minutes defaults to the local zone's offset at t.
std::string EncodeTime(Time t, std::optional<int> offset_minutes = std::nullopt);
// The instant of a 15-byte time form; nothing when it does not decode.
std::optional<Time> DecodeTime(std::string_view b);

}  // namespace qm::fs
