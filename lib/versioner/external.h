// The external versioner: hands each file to a program of the user's choice, which is run
// without a shell with the folder path and the file's relative path as its two arguments.
#pragma once

#include <memory>
#include <string>

#include "versioner/versioner.h"

namespace qm::versioner {

class External : public Versioner {
 public:
  External(std::string folder_path, std::string command);

  Error Archive(const std::string& path) override;

  const std::string& command() const { return command_; }
  std::string GoString() const;

 private:
  std::string command_;
  std::string folder_path_;
};

// "command": the program, used unchanged (a name without "/" is looked up on PATH).
std::shared_ptr<External> NewExternal(const std::string& folder_id, const std::string& folder_path,
                                      const Params& params);

}  // namespace qm::versioner
