// Names of the temporary files that pulls write before moving them into place.
//
// A file "dir/name" is pulled into "dir/~quillmere~name.tmp"; a last element longer than 145
// bytes is replaced by the MD5 of the whole name, so the temporary name stays short. Any
// element starting with the prefix counts as temporary, whoever made it.
#pragma once

#include <string>
#include <string_view>

namespace qm::scanner {

// The walker's test for names it must neither report nor keep.
class TempNamer {
 public:
  virtual ~TempNamer() = default;
  virtual bool IsTemporary(std::string_view name) const = 0;
};

class tempNamer final : public TempNamer {
 public:
  // Elements longer than this many bytes are replaced by a digest.
  static constexpr size_t kMaxElement = 145;

  constexpr explicit tempNamer(std::string_view prefix) : prefix_(prefix) {}

  // The folder-relative name of name's temporary file, in the same directory.
  std::string TempName(std::string_view name) const;
  // True when the last element of name (relative or absolute) begins with the prefix.
  bool IsTemporary(std::string_view name) const override;

 private:
  std::string_view prefix_;
};

// The one namer of the process, with the prefix "~quillmere~".
extern const tempNamer defTempNamer;

}  // namespace qm::scanner
