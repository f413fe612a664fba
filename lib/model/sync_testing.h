// Test and benchmark pieces for whole-road synchronisation: devices with their own home,
// index database and send-receive folder, joined by real protocol connections over loopback
// TCP, and snapshots of folder trees to compare them.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "config/wrapper.h"
#include "db/instance.h"
#include "events/events.h"
#include "model/model.h"
#include "model/testpeer.h"
#include "protocol/connection.h"
#include "scanner/tempname.h"
#include "testing/files.h"
#include "testing/tempdir.h"
#include "util/stream.h"

namespace qm::model::synctest {

inline protocol::DeviceID DeviceOf(uint8_t b) {
  std::array<uint8_t, 32> bytes;
  bytes.fill(b);
  return protocol::DeviceID(bytes);
}

// Every event a model published, in order.
class EventLog {
 public:
  eventPublisher publisher() {
    return [this](events::EventType t, events::Data d) {
      std::lock_guard lock(mu_);
      events_.emplace_back(t, std::move(d));
    };
  }
  size_t Mark() {
    std::lock_guard lock(mu_);
    return events_.size();
  }
  // The events since mark whose "item" is name, with their types.
  std::vector<std::pair<events::EventType, events::Data>> ForItem(const std::string& name,
                                                                  size_t mark = 0) {
    std::lock_guard lock(mu_);
    std::vector<std::pair<events::EventType, events::Data>> out;
    for (size_t i = mark; i < events_.size(); i++) {
      const auto& d = events_[i].second;
      if (d.is_object() && d.contains("item") && d["item"] == name) out.push_back(events_[i]);
    }
    return out;
  }
  std::vector<events::Data> Of(events::EventType t, size_t mark = 0) {
    std::lock_guard lock(mu_);
    std::vector<events::Data> out;
    for (size_t i = mark; i < events_.size(); i++) {
      if (events_[i].first == t) out.push_back(events_[i].second);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<events::EventType, events::Data>> events_;
};

// Hands a connection's messages to the model, as the daemon's bridge does, and counts the block
// requests it serves. A gate, when closed, holds every request after the first `passFree`; once
// opened, the held requests fail, or are served when the gate was set to serve them.
class ForwardingReceiver final : public protocol::Model {
 public:
  explicit ForwardingReceiver(std::shared_ptr<model::Model> m) : m_(std::move(m)) {}
  void Closed(protocol::Connection& conn, Error err) override { m_->Closed(conn, err); }
  void ClusterConfig(DeviceID device, protocol::ClusterConfig cc) override {
    m_->ClusterConfig(device, cc);
  }
  void ClusterConfigOn(protocol::Connection& conn, protocol::ClusterConfig cc) override {
    m_->ClusterConfig(conn, cc);
  }
  void DownloadProgress(DeviceID device, std::string folder,
                        std::vector<protocol::FileDownloadProgressUpdate> updates) override {
    m_->DownloadProgress(device, folder, updates);
  }
  void Index(DeviceID device, std::string folder, std::vector<FileInfo> files) override {
    m_->Index(device, folder, std::move(files));
  }
  void IndexUpdate(DeviceID device, std::string folder, std::vector<FileInfo> files) override {
    m_->IndexUpdate(device, folder, std::move(files));
  }
  Error Request(DeviceID device, std::string folder, std::string name, int64_t offset,
                std::span<const uint8_t> hash, bool fromTemporary,
                std::span<uint8_t> buf) override {
    {
      std::unique_lock lock(mu_);
      const int64_t n = ++requests_;
      if (passFree_ >= 0 && n > passFree_) {
        held_++;
        cv_.notify_all();
        cv_.wait(lock, [&] { return passFree_ < 0; });
        if (failHeld_) return protocol::ErrGeneric;
      }
    }
    return m_->Request(device, std::move(folder), std::move(name), offset, hash, fromTemporary,
                       buf);
  }

  int64_t Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // From now on requests past the first n (counted from the start) wait until Open and then
  // fail.
  void HoldAfter(int64_t n, bool failHeld = true) {
    std::lock_guard lock(mu_);
    passFree_ = n;
    failHeld_ = failHeld;
  }
  void Open() {
    std::lock_guard lock(mu_);
    passFree_ = -1;
    cv_.notify_all();
  }
  // Waits until at least n requests are held at the gate.
  bool WaitHeld(int n, std::chrono::milliseconds within) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, within, [&] { return held_ >= n; });
  }

 private:
  std::shared_ptr<model::Model> m_;
  std::mutex mu_;
  std::condition_variable cv_;
  int64_t requests_ = 0;
  int64_t passFree_ = -1;
  bool failHeld_ = true;
  int held_ = 0;
};

// The connection service's record of one stream.
class StreamConn final : public ConnectionRecord {
 public:
  StreamConn(std::shared_ptr<Stream> s, std::shared_ptr<protocol::Connection> p)
      : s_(std::move(s)), p_(std::move(p)) {}
  Error SetWriteDeadline(std::chrono::steady_clock::time_point d) override {
    s_->SetWriteDeadline(d);
    return {};
  }
  Error Close() override { return s_->Close(); }
  std::shared_ptr<protocol::Connection> Protocol() const override { return p_; }
  std::string Type() const override { return "TCP (Client)"; }
  std::string RemoteAddr() const override { return "127.0.0.1"; }
  std::string String() const override { return "loopback"; }

 private:
  std::shared_ptr<Stream> s_;
  std::shared_ptr<protocol::Connection> p_;
};

// A listening socket on 127.0.0.1 with a kernel-chosen port.
class Listener {
 public:
  Listener() {
    util::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (!static_cast<bool>(fd) || ::bind(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd.Get(), 4) != 0 ||
        ::getsockname(fd.Get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("listen on loopback");
    }
    port_ = ntohs(addr.sin_port);
    fd_ = std::move(fd);
  }
  uint16_t port() const { return port_; }
  std::shared_ptr<Stream> Accept() {
    util::UniqueFd c(::accept4(fd_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!static_cast<bool>(c)) throw std::runtime_error("accept");
    return Wrap(std::move(c));
  }
  static std::shared_ptr<Stream> Dial(uint16_t port) {
    util::UniqueFd c(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (!static_cast<bool>(c) || ::connect(c.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      throw std::runtime_error("connect to loopback");
    }
    return Wrap(std::move(c));
  }

 private:
  static std::shared_ptr<Stream> Wrap(util::UniqueFd c) {
    int one = 1;
    (void)::setsockopt(c.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto s = FdStream::New(std::move(c));
    if (!s) throw std::runtime_error("stream");
    return std::shared_ptr<Stream>(std::move(*s));
  }
  util::UniqueFd fd_;
  uint16_t port_ = 0;
};

// One device with a send-receive folder "default" shared with its peer. The home is a fresh
// temporary directory, or a given one (which then outlives the device, so that a second device
// can take over the same store and folder).
class SyncNode {
 public:
  using FolderEdit = std::function<void(config::FolderConfiguration&)>;
  using ConfigEdit = std::function<void(config::Configuration&)>;

  SyncNode(DeviceID own, DeviceID peer, std::string name, FolderEdit edit = {},
           std::string home = {}, std::vector<DeviceID> morePeers = {}, ConfigEdit cfgEdit = {})
      : own(own), peer(peer), name(std::move(name)), edit_(std::move(edit)) {
    if (home.empty()) {
      tmp_.emplace("qmsync-" + this->name);
      home_ = tmp_->path();
    } else {
      home_ = std::move(home);
    }
    auto db = db::Open(home_ + "/index-v0.14.0.db");
    if (!db) throw std::runtime_error(db.error().message());
    db_ = *db;
    const std::string path = Path("");
    ::mkdir(path.c_str(), 0755);
    ::qm::testing::WriteFile(path + "/.qmfolder", "");
    config::Configuration cfg = config::New(own);
    cfg.Options.MinHomeDiskFreePct = 1;
    config::DeviceConfiguration pd;
    pd.DeviceID = peer;
    pd.Name = "peer of " + this->name;
    pd.Addresses = {"dynamic"};
    cfg.Devices.push_back(pd);
    for (const auto& d : morePeers) {
      config::DeviceConfiguration more;
      more.DeviceID = d;
      more.Addresses = {"dynamic"};
      cfg.Devices.push_back(more);
    }
    auto f = config::NewFolderConfiguration("default", path);
    f.Type = config::FolderTypeReadWrite;
    f.Label = "Default";
    f.Devices = {{own, {}}, {peer, {}}};
    for (const auto& d : morePeers) f.Devices.push_back({d, {}});
    f.MaxConflicts = 10;
    f.MinDiskFreePct = 0;
    if (edit_) edit_(f);
    cfg.Folders.push_back(f);
    if (cfgEdit) cfgEdit(cfg);
    if (Error err = cfg.prepare(own)) throw std::runtime_error(err.message());
    cfg_ = config::Wrap(home_ + "/config.xml", cfg);

    ModelOptions opts;
    opts.publish = events.publisher();
    opts.diskFreePct = [](std::string_view) -> Result<double> { return 50.0; };
    m = NewModel(cfg_, own, this->name, "quillmere", "v1.0", db_, {}, std::move(opts));
    for (const auto& fc : cfg_->RawCopy().Folders) {
      m->AddFolder(fc);
      m->StartFolder(fc.ID);
    }
    serving_ = std::jthread([mm = m] { mm->Serve(); });
    receiver = std::make_shared<ForwardingReceiver>(m);
  }
  ~SyncNode() {
    if (m) {
      m->closeConnections();
      m->Stop();
      serving_.join();
    }
    if (cfg_) cfg_->Stop();
  }
  SyncNode(const SyncNode&) = delete;
  SyncNode& operator=(const SyncNode&) = delete;

  std::string Path(const std::string& rel) const {
    return rel.empty() ? home_ + "/default" : home_ + "/default/" + rel;
  }
  // Writes a file of the folder, making its parent directories.
  void Write(const std::string& rel, std::string_view content) {
    const std::string full = Path(rel);
    std::filesystem::create_directories(std::filesystem::path(full).parent_path());
    ::qm::testing::WriteFile(full, content);
  }
  Error Scan() { return m->ScanFolder("default"); }
  const std::string& home() const { return home_; }
  std::shared_ptr<db::FileSet> Files() { return ModelTestPeer(*m).fileSet("default"); }

  const DeviceID own, peer;
  const std::string name;
  EventLog events;
  std::shared_ptr<Model> m;
  std::shared_ptr<ForwardingReceiver> receiver;

 private:
  FolderEdit edit_;
  std::optional<::qm::testing::TempDir> tmp_;
  std::string home_;
  std::shared_ptr<db::Instance> db_;
  std::shared_ptr<config::Wrapper> cfg_;
  std::jthread serving_;
};

// Both ends of one connection between two devices.
struct SyncLink {
  std::shared_ptr<Stream> sa, sb;
  std::shared_ptr<StreamConn> a, b;  // a's record of its connection to b, and b's
  // Ends the connection on both sides, as a dropped network would.
  void Close() {
    (void)sa->Close();
    (void)sb->Close();
  }
};

// One side of a connection: the protocol connection over the stream, admitted and added to the
// model the way the connection service does it.
inline std::shared_ptr<StreamConn> Admit(SyncNode& self, std::shared_ptr<Stream> s,
                                         const std::string& peerName,
                                         std::optional<DeviceID> device = std::nullopt) {
  const DeviceID remote = device.value_or(self.peer);
  auto p = protocol::NewConnection(remote, std::make_shared<protocol::StreamReader>(s),
                                   std::make_shared<protocol::StreamWriter>(s), self.receiver,
                                   self.name + "-" + peerName, protocol::CompressMetadata);
  auto rec = std::make_shared<StreamConn>(s, p);
  protocol::HelloResult hello{.DeviceName = peerName, .ClientName = "quillmere",
                              .ClientVersion = "v1.0"};
  if (Error err = self.m->OnHello(remote, "127.0.0.1", hello)) {
    throw std::runtime_error("hello refused: " + err.message());
  }
  self.m->AddConnection(rec, hello);
  return rec;
}

// Joins two devices over loopback TCP; both add their side at the same time, as two daemons do.
inline SyncLink Join(SyncNode& a, SyncNode& b) {
  Listener l;
  SyncLink link;
  std::jthread dial([&] { link.sb = Listener::Dial(l.port()); });
  link.sa = l.Accept();
  dial.join();
  std::jthread other([&] { link.b = Admit(b, link.sb, a.name); });
  link.a = Admit(a, link.sa, b.name);
  other.join();
  return link;
}

// One entry of a folder tree as the comparison sees it.
struct TreeEntry {
  char kind = 'f';  // 'f' file, 'd' directory, 'l' symbolic link
  uint32_t mode = 0;
  int64_t mtimeNs = 0;  // files only
  std::string content;  // file bytes or link target
  friend bool operator==(const TreeEntry&, const TreeEntry&) = default;
};
using Tree = std::map<std::string, TreeEntry>;

// The folder's tree below root without the marker, the versions directory and temporary
// files.
inline Tree Snapshot(const std::string& root) {
  namespace fsys = std::filesystem;
  Tree out;
  std::error_code ec;
  for (auto it = fsys::recursive_directory_iterator(root, ec);
       !ec && it != fsys::recursive_directory_iterator(); it.increment(ec)) {
    const std::string rel = it->path().string().substr(root.size() + 1);
    // A file in flight, or one a failed pull left behind for the next, is no content yet.
    if (scanner::defTempNamer.IsTemporary(rel)) continue;
    if (rel == ".qmfolder" || rel == ".qmversions") {
      if (it->is_directory() && !it->is_symlink()) it.disable_recursion_pending();
      continue;
    }
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    TreeEntry e;
    e.mode = st.st_mode & 07777;
    if (S_ISLNK(st.st_mode)) {
      e.kind = 'l';
      e.mode = 0;
      std::error_code linkEc;
      e.content = fsys::read_symlink(it->path(), linkEc).string();
      if (linkEc) continue;
    } else if (S_ISDIR(st.st_mode)) {
      e.kind = 'd';
    } else {
      e.mtimeNs = int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
      // The puller may move or archive it between the listing and the read: a file gone by
      // then is not part of this picture, and the next one shows where it went.
      try {
        e.content = ::qm::testing::ReadFile(it->path().string());
      } catch (const std::exception&) {
        continue;
      }
    }
    out[rel] = std::move(e);
  }
  return out;
}

// A readable account of where two trees differ.
inline std::string TreeDiff(const Tree& a, const Tree& b) {
  std::string out;
  for (const auto& [name, e] : a) {
    auto it = b.find(name);
    if (it == b.end()) {
      out += "only in first: " + name + "\n";
    } else if (!(it->second == e)) {
      out += "differs: " + name + " (" + std::string(1, e.kind) + " mode " +
             std::to_string(e.mode) + " size " + std::to_string(e.content.size()) + " mtime " +
             std::to_string(e.mtimeNs) + " vs " + std::string(1, it->second.kind) + " mode " +
             std::to_string(it->second.mode) + " size " +
             std::to_string(it->second.content.size()) + " mtime " +
             std::to_string(it->second.mtimeNs) + ")\n";
    }
  }
  for (const auto& [name, e] : b) {
    if (!a.contains(name)) out += "only in second: " + name + "\n";
  }
  return out;
}

// Bytes no other call with another seed gives.
inline std::string Pattern(size_t n, uint64_t seed) {
  std::string out(n, '\0');
  uint64_t x = (seed + 1) * 0x9e3779b97f4a7c15ull;
  for (auto& c : out) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<char>(x);
  }
  return out;
}

}  // namespace qm::model::synctest
