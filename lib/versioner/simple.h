// The simple versioner: keeps the newest "keep" versions of each file, tagged with the
// file's own modification time, in the folder's ".qmversions" directory.
#pragma once

#include <memory>
#include <string>

#include "versioner/versioner.h"

namespace qm::versioner {

class Simple : public Versioner {
 public:
  Simple(std::string folder_path, int keep);

  Error Archive(const std::string& path) override;

  int keep() const { return keep_; }
  // The record in literal form, for debug lines.
  std::string GoString() const;

 private:
  int keep_;
  std::string folder_path_;
};

// "keep": the number of versions kept per file; empty or malformed gives 5, a negative
// number 0.
std::shared_ptr<Simple> NewSimple(const std::string& folder_id, const std::string& folder_path,
                                  const Params& params);

}  // namespace qm::versioner
