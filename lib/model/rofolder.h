// The send-only folder runner: scans on its timer and on request, never pulls.
#pragma once

#include <memory>
#include <string>

#include "model/folder.h"

namespace qm::model {

class roFolder final : public folder {
 public:
  roFolder(Model& model, const config::FolderConfiguration& cfg) : folder(model, cfg) {}

  void Serve() override;
  // "roFolder/<id>@0x..."
  std::string String() const override;
};

// The factory of folder type 1 ("readonly"); the versioner and the overlay are not used.
std::shared_ptr<service> newROFolder(Model& model, const config::FolderConfiguration& cfg,
                                     std::shared_ptr<versioner::Versioner> ver,
                                     std::shared_ptr<fs::Database> mtimes);

}  // namespace qm::model
