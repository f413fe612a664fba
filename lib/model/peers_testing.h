// Test pieces for device connections: models joined by real protocol connections over a
// socketpair, a receiver that records what each side received, and a protocol connection
// that only records what is sent on it.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>

#include "model/testing.h"
#include "protocol/connection.h"
#include "util/stream.h"

namespace qm::model::testing {

// Polls pred for up to a few seconds.
inline bool Eventually(const std::function<bool()>& pred,
                       std::chrono::milliseconds within = std::chrono::seconds(10)) {
  // The steady clock keeps a change of the system time from stretching or cutting the wait.
  const auto end = std::chrono::steady_clock::now() + within;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // One last check after the deadline, so a condition that came true during the final sleep still
  // counts, and a wait of zero still evaluates pred once.
  return pred();
}

// One index message as it was sent or received.
struct IndexMessage {
  bool update = false;  // IndexUpdate rather than Index
  std::string folder;
  // Runs parallel to names: entry i of both lists comes from the same file, in the order the
  // message carried them.
  std::vector<int64_t> sequences;
  std::vector<std::string> names;
};

// A list of index messages that connection threads append to while a test reads it. The accessors
// take mu_ and hand out copies or counts, so a caller keeps no reference into msgs_.
class IndexLog {
 public:
  void Add(bool update, const std::string& folder, const std::vector<FileInfo>& files) {
    IndexMessage m;
    m.update = update;
    m.folder = folder;
    for (const auto& f : files) {
      m.sequences.push_back(f.Sequence);
      m.names.push_back(f.Name);
    }
    // The message is built before the lock is taken, so the copying of names holds up no reader.
    std::lock_guard lock(mu_);
    msgs_.push_back(std::move(m));
  }
  std::vector<IndexMessage> Get() {
    std::lock_guard lock(mu_);
    return msgs_;
  }
  // Counts file records, not messages: one message with three files and another with two give 5.
  size_t Records() {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& m : msgs_) n += m.sequences.size();
    return n;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    msgs_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<IndexMessage> msgs_;
};

// Hands a connection's messages to a model, noting the index messages first.
class RecordingReceiver final : public protocol::Model {
 public:
  explicit RecordingReceiver(std::shared_ptr<model::Model> m) : m_(std::move(m)) {}
  void Closed(protocol::Connection& conn, Error err) override { m_->Closed(conn, err); }
  void ClusterConfig(DeviceID device, protocol::ClusterConfig cc) override {
    {
      // The lock covers the recording alone. The model is called after it is released, so
      // Configs() does not have to wait for the model to finish with the message.
      std::lock_guard lock(mu_);
      configs.push_back(cc);
    }
    m_->ClusterConfig(device, cc);
  }
  // The form that carries the connection itself. It goes to the model's overload taking a
  // connection, and its configuration lands in the same list as those of the other form.
  void ClusterConfigOn(protocol::Connection& conn, protocol::ClusterConfig cc) override {
    {
      std::lock_guard lock(mu_);
      configs.push_back(cc);
    }
    m_->ClusterConfig(conn, cc);
  }
  // Passed on without being recorded.
  void DownloadProgress(DeviceID device, std::string folder,
                        std::vector<protocol::FileDownloadProgressUpdate> updates) override {
    m_->DownloadProgress(device, folder, updates);
  }
  void Index(DeviceID device, std::string folder, std::vector<FileInfo> files) override {
    // Recording has to come first because files is moved from on the next line. It also means that
    // a message seen in received may not have been processed by the model yet; a test that needs
    // the result must wait for it separately.
    received.Add(false, folder, files);
    m_->Index(device, folder, std::move(files));
  }
  void IndexUpdate(DeviceID device, std::string folder, std::vector<FileInfo> files) override {
    received.Add(true, folder, files);
    m_->IndexUpdate(device, folder, std::move(files));
  }
  // Answers without asking the model, so a node behind this receiver serves no file data to its
  // peer, whatever its folder holds.
  Error Request(DeviceID, std::string, std::string, int64_t, std::span<const uint8_t>, bool,
                std::span<uint8_t>) override {
    return protocol::ErrNoSuchFile;
  }
  std::vector<protocol::ClusterConfig> Configs() {
    std::lock_guard lock(mu_);
    return configs;
  }

  IndexLog received;

 private:
  std::shared_ptr<model::Model> m_;
  std::mutex mu_;
  std::vector<protocol::ClusterConfig> configs;
};

// A connection record over one end of a socketpair.
class StreamRecord final : public ConnectionRecord {
 public:
  StreamRecord(std::shared_ptr<Stream> s, std::shared_ptr<protocol::Connection> p)
      : s_(std::move(s)), p_(std::move(p)) {}
  Error SetWriteDeadline(std::chrono::steady_clock::time_point d) override {
    s_->SetWriteDeadline(d);
    return {};
  }
  // Closes the stream underneath; the protocol connection itself is not told from here.
  Error Close() override { return s_->Close(); }
  std::shared_ptr<protocol::Connection> Protocol() const override { return p_; }
  std::string Type() const override { return "TCP (Client)"; }
  std::string RemoteAddr() const override { return remote; }
  std::string String() const override { return "pair-" + std::to_string(serial); }
  // Public so that a test can make a record appear to come from elsewhere.
  std::string remote = "192.0.2.1:22000";
  // Tells several links between the same two nodes apart: serial 2 makes String() return "pair-2".
  int serial = 0;

 private:
  std::shared_ptr<Stream> s_;
  std::shared_ptr<protocol::Connection> p_;
};

// One device: its own home, index database, configuration (sharing "default" with the peer)
// and model.
class Node {
 public:
  // Builds the configuration in memory, lets edit change it, then wraps it and starts the model.
  // Throws when the database does not open or prepare fails. The parameter name is moved into the
  // member first, which is why home_ and the rest of the body read this->name; that relies on name
  // being declared before home_.
  Node(DeviceID own, DeviceID peer, std::string name,
       std::function<void(config::Configuration&)> edit = {})
      : own(own), peer(peer), name(std::move(name)), home_(this->name) {
    auto db = db::Open(home_.Join("index-v0.14.0.db"));
    if (!db) throw std::runtime_error(db.error().message());
    db_ = *db;
    config::Configuration cfg = config::New(own);
    cfg.Options.MinHomeDiskFreePct = 1;
    config::DeviceConfiguration pd;
    pd.DeviceID = peer;
    pd.Name = "peer of " + this->name;
    pd.Addresses = {"dynamic"};
    cfg.Devices.push_back(pd);
    const std::string path = home_.Join("default");
    ::mkdir(path.c_str(), 0755);
    MakeFile(path + "/.qmfolder", "");
    auto f = config::NewFolderConfiguration("default", path);
    f.Type = config::FolderTypeReadOnly;
    f.Label = "Default";
    f.Devices = {{own, {}}, {peer, {}}};
    cfg.Folders.push_back(f);
    // Runs after the defaults are filled in and before prepare, so a test can replace any of them
    // and still gets a prepared configuration.
    if (edit) edit(cfg);
    if (Error err = cfg.prepare(own)) throw std::runtime_error(err.message());
    cfg_ = config::Wrap(home_.Join("config.xml"), cfg);
    Start();
  }
  // Joins the serving thread while the members the model points to, such as clock, are still
  // alive. Does nothing more if the test has already shut the node down.
  ~Node() { Shutdown(); }

  // Also restarts a node after Shutdown: the new model gets the same cfg_, db_ and home directory,
  // while order_ and events keep what they had. Call Shutdown first. Assigning to a running
  // serving_ joins the old thread, and that one ends only when its own model is stopped.
  void Start() {
    ModelOptions opts;
    opts.clock = &clock;
    // Notes the type in order_ and then passes the event to the recorder. orderMu_ is released
    // before that call, so the recorder never runs under it.
    opts.publish = [this, rec = events.publisher()](events::EventType t, events::Data d) {
      {
        std::lock_guard lock(orderMu_);
        order_.push_back(t);
      }
      rec(t, std::move(d));
    };
    // A fixed answer keeps tests independent of how full the machine's disk is.
    opts.diskFreePct = [](std::string_view) -> Result<double> { return 50.0; };
    m = NewModel(cfg_, own, name, "quillmere", "v1.0", db_, {}, std::move(opts));
    // The folders are added and started before the thread below begins to serve the model.
    for (const auto& f : cfg_->RawCopy().Folders) {
      m->AddFolder(f);
      m->StartFolder(f.ID);
    }
    // The thread holds its own reference, so the model outlives Serve even if m is replaced or
    // reset.
    serving_ = std::jthread([mm = m] { mm->Serve(); });
    receiver = std::make_shared<RecordingReceiver>(m);
  }
  void Shutdown() {
    if (!m) return;
    // Stop must come before join: the thread returns only when Serve does, and join would
    // otherwise wait forever. m and receiver are dropped last, and the empty m marks the node as
    // shut down.
    m->Stop();
    serving_.join();
    m.reset();
    receiver.reset();
  }
  std::string Path(const std::string& rel) const { return home_.Join("default/" + rel); }
  void Write(const std::string& rel, const std::string& data) { MakeFile(Path(rel), data); }
  // Returns void because ASSERT_FALSE needs it. A failed scan is reported as a fatal failure but
  // leaves only this function, so the calling test goes on unless it checks.
  void Scan() {
    Error err = m->ScanFolder("default");
    ASSERT_FALSE(err) << err.message();
  }
  std::shared_ptr<db::FileSet> Files() { return ModelTestPeer(*m).fileSet("default"); }
  const std::shared_ptr<config::Wrapper>& cfg() { return cfg_; }
  const std::shared_ptr<db::Instance>& db() { return db_; }
  std::string home() const { return home_.path(); }
  // The types of the events published, in order, keeping only those in mask.
  std::vector<events::EventType> Order(events::EventType mask) {
    std::lock_guard lock(orderMu_);
    std::vector<events::EventType> out;
    for (auto t : order_) {
      // Keeps a type that shares at least one bit with mask, so several types can be asked for by
      // or-ing them together.
      if ((t & mask) != events::EventType{}) out.push_back(t);
    }
    return out;
  }

  const DeviceID own, peer;
  const std::string name;
  // The model is given a pointer to this clock, so time moves for it when the test moves it. The
  // same clock carries on across a restart.
  FakeClock clock;
  EventRecorder events;
  std::shared_ptr<Model> m;
  std::shared_ptr<RecordingReceiver> receiver;

 private:
  ::qm::testing::TempDir home_;
  std::shared_ptr<db::Instance> db_;
  std::shared_ptr<config::Wrapper> cfg_;
  std::jthread serving_;
  std::mutex orderMu_;
  std::vector<events::EventType> order_;
};

// Joins two nodes with protocol connections over a socketpair and adds them to both models.
struct Link {
  std::shared_ptr<StreamRecord> a, b;  // a's record of its connection to b, and b's
};

// Both nodes must be started, since their models and receivers are used here. Each connection
// keeps the receiver its node had at this moment, so a node that was shut down and started again
// has to be connected anew. Throws if the socketpair or a stream cannot be made.
inline Link Connect(Node& a, Node& b, int serial = 0) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw std::runtime_error("socketpair");
  auto sa = FdStream::New(util::UniqueFd(fds[0]));
  auto sb = FdStream::New(util::UniqueFd(fds[1]));
  if (!sa || !sb) throw std::runtime_error("stream");
  std::shared_ptr<Stream> streamA = std::move(*sa), streamB = std::move(*sb);
  // Builds one side: the connection carries the other node's ID as its remote device and delivers
  // what arrives to self's receiver. Reader, writer and record share the one stream, so closing
  // the record cuts off both directions.
  auto make = [](std::shared_ptr<Stream> s, Node& self, Node& other, int serial) {
    auto p = protocol::NewConnection(other.own, std::make_shared<protocol::StreamReader>(s),
                                     std::make_shared<protocol::StreamWriter>(s), self.receiver,
                                     self.name + "-" + other.name, protocol::CompressMetadata);
    auto r = std::make_shared<StreamRecord>(s, p);
    r->serial = serial;
    return r;
  };
  Link link{make(streamA, a, b, serial), make(streamB, b, a, serial)};
  // Both sides send their cluster configuration at once, as the connection service does.
  std::jthread other([&] {
    b.m->AddConnection(link.b, {.DeviceName = a.name, .ClientName = "quillmere",
                                .ClientVersion = "v1.0"});
  });
  a.m->AddConnection(link.a,
                     {.DeviceName = b.name, .ClientName = "quillmere", .ClientVersion = "v1.0"});
  return link;
}

// A protocol connection that only records what is sent on it.
class RecordingConnection final : public protocol::Connection {
 public:
  explicit RecordingConnection(DeviceID id) : id_(id) {}
  bool Closed() const override { return closed; }
  // Recorded even after closed is set, and not counted as a send for failAt and throwAt.
  void ClusterConfig(protocol::ClusterConfig cc) override {
    std::lock_guard lock(mu_);
    configs.push_back(std::move(cc));
  }
  void DownloadProgress(std::string, std::vector<protocol::FileDownloadProgressUpdate>) override {}
  DeviceID ID() const override { return id_; }
  Error Index(std::string folder, std::vector<FileInfo> files) override { return send(false, folder, files); }
  Error IndexUpdate(std::string folder, std::vector<FileInfo> files) override {
    return send(true, folder, files);
  }
  std::string Name() const override { return "recording"; }
  // Fails at once, so nothing can be pulled through this connection.
  protocol::RequestResult Request(std::string, std::string, int64_t, int, std::vector<uint8_t>,
                                  bool) override {
    return {{}, protocol::ErrClosed};
  }
  void Start() override {}
  protocol::Statistics Statistics() const override { return {}; }
  void Wait() override {}

  std::atomic<bool> closed{false};
  // The default -1 matches no send, as counting starts at 0. With failAt = 2, sends 0 and 1 are
  // recorded, send 2 returns ErrClosed and send 3 is recorded again, because the failure does not
  // close the connection.
  std::atomic<int> failAt{-1};   // the send (counted from 0) that fails
  std::atomic<int> throwAt{-1};  // the send (counted from 0) that throws std::bad_alloc
  IndexLog sent;
  std::vector<protocol::ClusterConfig> configs;

 private:
  // Index and IndexUpdate both come through here and share one count. A send on a closed
  // connection is refused before it takes a number, and a send that throws or fails is not added
  // to sent.
  Error send(bool update, const std::string& folder, const std::vector<FileInfo>& files) {
    if (closed) return protocol::ErrClosed;
    const int n = sends_++;
    if (n == throwAt) throw std::bad_alloc();
    if (n == failAt) return protocol::ErrClosed;
    sent.Add(update, folder, files);
    return {};
  }
  const DeviceID id_;
  std::mutex mu_;
  std::atomic<int> sends_{0};
};

// A record for a RecordingConnection.
class RecordingRecord final : public ConnectionRecord {
 public:
  explicit RecordingRecord(std::shared_ptr<RecordingConnection> c) : c_(std::move(c)) {}
  Error SetWriteDeadline(std::chrono::steady_clock::time_point) override { return {}; }
  // Marks the connection closed, so later index sends on it return ErrClosed. Every call is
  // counted, including repeated ones, which lets a test check how often a record was closed.
  Error Close() override {
    c_->closed = true;
    closes++;
    return {};
  }
  std::shared_ptr<protocol::Connection> Protocol() const override { return c_; }
  std::atomic<int> closes{0};

 private:
  std::shared_ptr<RecordingConnection> c_;
};

}  // namespace qm::model::testing
