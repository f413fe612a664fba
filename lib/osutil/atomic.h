// Files that must never be seen half-written (configuration, ignore files, CSRF tokens).
//
// CreateAtomic opens a temporary file beside the target; Close syncs it and moves it onto the
// target with one replacing rename, then syncs the directory. Readers see the whole old file
// or the whole new one, and every failure leaves the target exactly as it was.
//
//   auto w = osutil::CreateAtomic(path, 0600);
//   if (!w) return w.error();
//   w->Write(text);
//   if (Error err = w->Close()) return err;   // also reports any earlier write failure
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "util/error.h"

namespace qm::osutil {

// The prefix of every temporary file of the atomic writer.
inline constexpr std::string_view TempPrefix = ".quillmere.tmp.";

// "write to closed writer": Write and Close after a successful Close.
extern const Error ErrClosed;

// A byte sink. Write reports how many bytes were taken and the first failure.
class Writer {
 public:
  virtual ~Writer() = default;
  virtual std::pair<size_t, Error> Write(std::span<const uint8_t> data) = 0;
  std::pair<size_t, Error> Write(std::string_view data) {
    return Write(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
  }
};

class AtomicWriter : public Writer {
 public:
  AtomicWriter(AtomicWriter&& other) noexcept;
  AtomicWriter& operator=(AtomicWriter&&) = delete;
  AtomicWriter(const AtomicWriter&) = delete;
  // A writer dropped without Close removes its temporary file; the target is untouched.
  ~AtomicWriter() override;

  using Writer::Write;
  // Writes to the temporary file. After a failure that error is stored (and the temporary
  // file closed and removed); it is returned by every later Write and Close.
  std::pair<size_t, Error> Write(std::span<const uint8_t> data) override;
  // Syncs and closes the temporary file, renames it onto the target and syncs the directory.
  // Returns a stored error at once; on any failure the temporary file is removed.
  Error Close();

  // The target path.
  const std::string& Path() const { return path_; }
  // The temporary file's path.
  const std::string& TempPath() const { return temp_; }

 private:
  friend Result<AtomicWriter> CreateAtomic(std::string_view path, uint32_t mode);
  AtomicWriter(std::string path, std::string temp, int fd)
      : path_(std::move(path)), temp_(std::move(temp)), next_(fd) {}
  void Discard();

  std::string path_;
  std::string temp_;
  int next_ = -1;  // the open temporary file
  Error err_;
};

// Creates the temporary file beside path (exclusively, mode 0600) and gives it mode in full.
// A missing directory fails with the creation error and creates nothing.
Result<AtomicWriter> CreateAtomic(std::string_view path, uint32_t mode);

// Writes to writer with every from byte replaced by to (an empty to drops the byte). The
// count reported is of input bytes taken, dropped bytes left out.
struct ReplacingWriter : Writer {
  ReplacingWriter(Writer* w, uint8_t f, std::string t) : writer(w), from(f), to(std::move(t)) {}
  using Writer::Write;
  std::pair<size_t, Error> Write(std::span<const uint8_t> p) override;

  Writer* writer;
  uint8_t from;
  std::string to;
};

}  // namespace qm::osutil
