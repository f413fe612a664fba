// The daemon's GUI and REST API service: made from what start-up built, run by the root
// supervisor, and the browser opened once it listens.
#pragma once

#include <chrono>
#include <memory>
#include <thread>

#include "api/intf.h"
#include "api/service.h"
#include "config/wrapper.h"
#include "events/events.h"
#include "logger/logger.h"
#include "quillmere.h"
#include "util/chan.h"
#include "util/supervisor.h"

namespace qm::connections {
class Service;
}
namespace qm::discover {
class CachingMux;
}
namespace qm::model {
class Model;
}

namespace qm::cmd {

// What setupGUI hands the service.
struct GUIInputs {
  std::shared_ptr<config::Wrapper> cfg;
  std::shared_ptr<model::Model> model;
  std::shared_ptr<events::BufferedSubscription> eventSub, diskEventSub;
  std::shared_ptr<connections::Service> connections;
  std::shared_ptr<discover::CachingMux> discoverer;  // may be null
  std::shared_ptr<logger::Recorder> guiErrors, systemLog;
  std::chrono::system_clock::time_point startTime;
};

// The running GUI: kept by start-up until the process ends.
class GUI {
 public:
  GUI() = default;
  ~GUI();
  GUI(const GUI&) = delete;
  GUI& operator=(const GUI&) = delete;

  std::shared_ptr<api::Service> service;  // null when the GUI is disabled

  // Sends code on the stop channel from a thread of its own; only the first request counts.
  void RequestExit(int code);
  // Lets a pending request go, joins its thread and takes no more: for the end of the
  // process, which leaves the GUI in place and never waits for the browser's opener.
  void EndExitRequests();

 private:
  friend std::unique_ptr<GUI> setupGUI(Supervisor&, const GUIInputs&, const RuntimeOptions&);
  std::mutex mu_;
  bool exit_requested_ = false;
  bool released_closed_ = false;
  Chan<std::monostate> released_{0};  // closed when the GUI goes, so the exit thread can end
  std::jthread exit_thread_;
  std::jthread browser_;
};

// Creates the service when the GUI is enabled, subscribes it to the configuration, adds it
// to sup and, unless the browser is not wanted, waits until it listens and opens the GUI's
// URL in the browser.
std::unique_ptr<GUI> setupGUI(Supervisor& sup, const GUIInputs& parts, const RuntimeOptions& options);

}  // namespace qm::cmd
