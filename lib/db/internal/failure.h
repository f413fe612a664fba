// Store failures inside the db package. Deep in an operation a failed read or write, or
// stored bytes that cannot be right, end the operation with a StoreFailure; the package's
// public operations catch it and hand their caller an Error instead, so that a damaged store
// costs one folder an error state, never the process.
#pragma once

#include <leveldb/options.h>
#include <leveldb/status.h>

#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include "util/error.h"

namespace qm::db {
class Instance;
}

namespace qm::db::internal {

class StoreFailure : public std::exception {
 public:
  StoreFailure(Error err, bool damaged) : err_(std::move(err)), damaged_(damaged) {}
  const Error& error() const { return err_; }
  // True when the stored data itself is bad (as opposed to, say, a full disk).
  bool damaged() const { return damaged_; }
  const char* what() const noexcept override { return err_.message().c_str(); }

 private:
  Error err_;
  bool damaged_;
};

// Ends the operation for a failed store status (anything but NotFound, which callers test
// first).
[[noreturn]] void Fail(const leveldb::Status& s);
// The same with context in front of the status text.
[[noreturn]] void Fail(std::string_view context, const leveldb::Status& s);
// Ends the operation for stored data that cannot be right (a record that does not decode, a
// version list naming a missing record).
[[noreturn]] void Damaged(std::string_view what);

// The options of the reads while the store runs. Checksums are checked once for the whole
// store when it is opened; checking them on every read costs a tenth of a walk's time, and
// bytes damaged later still fail to decode as records (damage) far more often than not.
inline leveldb::ReadOptions Reading() { return leveldb::ReadOptions(); }

// Records the failure on the store (a damaged store is marked for repair at its next open)
// and logs it once.
void NoteFailure(Instance& db, const StoreFailure& f);

// Runs fn, turning a store failure into the returned Error.
template <typename F>
Error Guarded(Instance& db, F&& fn) {
  try {
    std::forward<F>(fn)();
    return Error();
  } catch (const StoreFailure& f) {
    NoteFailure(db, f);
    return f.error();
  }
}

}  // namespace qm::db::internal
