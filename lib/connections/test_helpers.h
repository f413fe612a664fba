// Shared pieces of the package's tests: a fake model, captured log lines, configurations.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "config/wrapper.h"
#include "connections/internal/internal.h"
#include "connections/service.h"
#include "logger/logger.h"
#include "testing/ports.h"
#include "testing/tempdir.h"
#include "tlsutil/listener.h"
#include "tlsutil/test_helpers.h"
#include "util/unique_fd.h"

namespace qm::connections::testutil {

using namespace std::chrono_literals;

// Every line of the process's logger, from the first use on.
class Lines {
 public:
  static Lines& Get() {
    static Lines* lines = [] {
      auto* l = new Lines;
      logger::DefaultLogger().AddHandler(logger::LevelDebug,
                                         [l](logger::LogLevel, const std::string& m) {
                                           std::lock_guard lock(l->mu_);
                                           l->lines_.push_back(m);
                                           l->cv_.notify_all();
                                         });
      logger::DefaultLogger().SetDebug("connections", true);
      return l;
    }();
    return *lines;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    lines_.clear();
  }
  int Count(const std::string& part) {
    std::lock_guard lock(mu_);
    int n = 0;
    for (const auto& l : lines_) n += l.find(part) != std::string::npos;
    return n;
  }
  // The first line holding part, waiting up to timeout for it.
  std::string Wait(const std::string& part, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mu_);
    std::string found;
    cv_.wait_for(lock, timeout, [&] {
      for (const auto& l : lines_) {
        if (l.find(part) != std::string::npos) {
          found = l;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::vector<std::string> All() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// A model that admits the devices it is told about.
class FakeModel final : public Model {
 public:
  explicit FakeModel(std::string name = "fake") : name_(std::move(name)) {}

  // Whether added connections are started (their timers then run on the service's clock).
  void StartConnections(bool on) { start_ = on; }

  // Devices OnHello answers with this error ("device is paused", ...).
  void Refuse(const DeviceID& id, const std::string& why) {
    std::lock_guard lock(mu_);
    refusals_[id] = why;
  }
  void SetPaused(const DeviceID& id) {
    std::lock_guard lock(mu_);
    paused_.insert(id);
  }

  void AddConnection(std::shared_ptr<Connection> conn, protocol::HelloResult hello) override {
    std::shared_ptr<Connection> old;
    {
      std::lock_guard lock(mu_);
      auto& slot = conns_[conn->Protocol().ID()];
      old = slot;
      slot = conn;
      added_.push_back({conn, hello});
      cv_.notify_all();
    }
    if (old) (void)old->Close();
    if (start_) conn->Protocol().Start();
  }
  bool ConnectedTo(const DeviceID& id) override {
    std::lock_guard lock(mu_);
    auto it = conns_.find(id);
    return it != conns_.end() && !it->second->Protocol().Closed();
  }
  std::unique_ptr<protocol::HelloIntf> GetHello(const DeviceID&) override {
    return std::make_unique<protocol::CurrentHello>(protocol::Hello{name_, "quillmere", "v0.1.0"});
  }
  bool IsPaused(const DeviceID& id) override {
    std::lock_guard lock(mu_);
    return paused_.contains(id);
  }
  qm::Error OnHello(const DeviceID& id, const std::string&,
                    const protocol::HelloResult& hello) override {
    std::lock_guard lock(mu_);
    hellos_.push_back(hello);
    if (auto it = refusals_.find(id); it != refusals_.end()) return qm::Error(it->second);
    return {};
  }

  void Closed(protocol::Connection&, qm::Error) override {}
  void ClusterConfig(DeviceID, protocol::ClusterConfig) override {}
  void DownloadProgress(DeviceID, std::string,
                        std::vector<protocol::FileDownloadProgressUpdate>) override {}
  void Index(DeviceID, std::string, std::vector<protocol::FileInfo>) override {}
  void IndexUpdate(DeviceID, std::string, std::vector<protocol::FileInfo>) override {}
  qm::Error Request(DeviceID, std::string, std::string, int64_t, std::span<const uint8_t>, bool,
                    std::span<uint8_t>) override {
    return protocol::ErrNoSuchFile;
  }

  struct Added {
    std::shared_ptr<Connection> conn;
    protocol::HelloResult hello;
  };
  // Waits until n connections were added; returns them all.
  std::vector<Added> WaitAdded(size_t n, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return added_.size() >= n; });
    return added_;
  }
  std::vector<Added> AddedNow() {
    std::lock_guard lock(mu_);
    return added_;
  }
  // Drops the connections: they point back at the model.
  void Forget() {
    std::lock_guard lock(mu_);
    for (auto& [id, c] : conns_) (void)c->Close();
    conns_.clear();
    added_.clear();
  }
  std::vector<protocol::HelloResult> Hellos() {
    std::lock_guard lock(mu_);
    return hellos_;
  }

 private:
  const std::string name_;
  std::atomic<bool> start_{true};
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<DeviceID, std::string> refusals_;
  std::set<DeviceID> paused_;
  std::map<DeviceID, std::shared_ptr<Connection>> conns_;
  std::vector<Added> added_;
  std::vector<protocol::HelloResult> hellos_;
};

// A device's identity: its certificate and ID.
struct Identity {
  tlsutil::Certificate cert;
  DeviceID id;
  std::shared_ptr<tlsutil::Config> tls;
};

inline Identity NewIdentity(const std::string& cn = "quillmere") {
  Identity i;
  i.cert = tlsutil::MakeCertificate(cn);
  i.id = protocol::NewDeviceID(i.cert.Leaf());
  auto cfg = tlsutil::NewConfig(tlsutil::DeviceSettings(i.cert));
  EXPECT_TRUE(cfg);
  i.tls = *cfg;
  return i;
}

// A configuration for own listening on listen, knowing the given devices.
inline config::Configuration NewConfig(const DeviceID& own, std::vector<std::string> listen,
                                       std::vector<config::DeviceConfiguration> devices = {}) {
  config::Configuration cfg = config::New(own);
  cfg.Options.ListenAddresses = std::move(listen);
  cfg.Options.NATEnabled = false;
  cfg.Options.RelaysEnabled = false;
  for (auto& d : devices) cfg.Devices.push_back(std::move(d));
  return cfg;
}

inline config::DeviceConfiguration Device(const DeviceID& id, std::vector<std::string> addrs = {},
                                          std::string cert_name = "") {
  config::DeviceConfiguration d;
  d.DeviceID = id;
  d.Name = "peer";
  d.Addresses = std::move(addrs);
  d.CertName = std::move(cert_name);
  return d;
}

// A TCP port nothing listens on right now. It is taken below the kernel's ephemeral range, so
// the outgoing connections of tests running beside this one cannot be given it before the
// test listens on it.
inline int FreePort(const std::string& ip = "127.0.0.1") {
  auto port = qm::testing::PortBelowEphemeralRange([&](int port) {
    return tlsutil::Listen("tcp", dialer::JoinHostPort(ip, std::to_string(port))).has_value();
  });
  if (port) return *port;
  auto l = tlsutil::Listen("tcp", dialer::JoinHostPort(ip, "0"));
  EXPECT_TRUE(l);
  auto hp = dialer::SplitHostPort((*l)->Addr());
  return std::stoi(hp->second);
}

// A loopback port that refuses connections for as long as the object lives: bound, so that no
// one else takes it, but not listening.
class RefusingPort {
 public:
  RefusingPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    EXPECT_EQ(::getsockname(fd_.Get(), reinterpret_cast<sockaddr*>(&a), &len), 0);
    port_ = ntohs(a.sin_port);
  }
  std::string URL() const { return "tcp://127.0.0.1:" + std::to_string(port_); }

 private:
  util::UniqueFd fd_;
  int port_ = 0;
};

// Runs a service's Serve on a thread of its own and stops it at the end.
class Running {
 public:
  explicit Running(std::shared_ptr<Service> svc) : svc_(std::move(svc)) {
    thread_ = std::jthread([s = svc_] { s->Serve(); });
  }
  ~Running() { Stop(); }
  void Stop() {
    if (!thread_.joinable()) return;
    svc_->Stop();
    thread_.join();
  }

 private:
  std::shared_ptr<Service> svc_;
  std::jthread thread_;
};

}  // namespace qm::connections::testutil
