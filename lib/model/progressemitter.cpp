#include "model/progressemitter.h"

namespace qm::model {

void noopProgressEmitter::Serve() { stop_.Recv(); }

void noopProgressEmitter::Stop() {
  std::call_once(stopped_, [this] { stop_.Close(); });
}

std::shared_ptr<ProgressEmitter> NewProgressEmitter(const std::shared_ptr<config::Wrapper>&) {
  return std::make_shared<noopProgressEmitter>();
}

}  // namespace qm::model
