// The progress emitter: publishes the progress of files being pulled. Until the real emitter
// exists the model runs one that does nothing, so the model's start-up sequence is complete.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "config/wrapper.h"
#include "protocol/connection.h"
#include "util/chan.h"
#include "util/supervisor.h"

namespace qm::model {

class ProgressEmitter : public Service {
 public:
  std::string String() const override { return "ProgressEmitter"; }
  // Sends the connection our temporary-file progress for these folders from now on.
  virtual void temporaryIndexSubscribe(protocol::Connection& conn,
                                       const std::vector<std::string>& folders) {
    (void)conn;
    (void)folders;
  }
  // Forgets the connection; called under the model's pmut.
  virtual void temporaryIndexUnsubscribe(protocol::Connection& conn) { (void)conn; }
};

// Serves until stopped and publishes nothing.
class noopProgressEmitter final : public ProgressEmitter {
 public:
  void Serve() override;
  void Stop() override;

 private:
  Chan<std::monostate> stop_;
  std::once_flag stopped_;
};

std::shared_ptr<ProgressEmitter> NewProgressEmitter(const std::shared_ptr<config::Wrapper>& cfg);

}  // namespace qm::model
