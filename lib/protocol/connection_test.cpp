#include "protocol/connection.h"

#include <gtest/gtest.h>

#include <malloc.h>
#include <unistd.h>
#if defined(__SANITIZE_ADDRESS__)
extern "C" void __sanitizer_purge_allocator();  // from the AddressSanitizer run time
#endif

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <mutex>
#include <semaphore>
#include <set>
#include <thread>

#include "protocol/frames_testing.h"
#include "protocol/internal/frames.h"
#include "util/chan.h"
#include "util/errors.h"
#include "util/stream.h"

namespace qm::protocol {
namespace {

using namespace internal;

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

DeviceID TestID(uint8_t b) {
  std::array<uint8_t, 32> bytes{};
  bytes.fill(b);
  return DeviceID(bytes);
}

// Waits for a condition that another thread makes true.
template <typename Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = 10s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A connection's threads hold it, and it holds its receiver: once the receiver is gone, every
// thread of the connection has ended.
template <typename T>
bool AllThreadsEnded(std::weak_ptr<T> w) {
  return Eventually([&] { return w.expired(); });
}

// The threads of this process.
size_t ThreadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) n++;
  return n;
}

// The threads of this process with the system clock's timer thread (which connections start
// on first use and which stays) running.
size_t ThreadsAtRest() {
  { Timer warm(std::chrono::hours(1), SystemClock()); }
  return ThreadCount();
}

// ThreadSanitizer keeps several bytes of shadow for each byte in use, so bounds on resident
// memory are checked in the other builds only.
#if defined(__SANITIZE_THREAD__)
constexpr bool kResidentBoundsHold = false;
#else
constexpr bool kResidentBoundsHold = true;
#endif

// The resident memory of this process, in bytes, once freed memory that the allocator (or
// AddressSanitizer's quarantine) holds back has gone back to the system.
int64_t ResidentBytes() {
#if defined(__SANITIZE_ADDRESS__)
  __sanitizer_purge_allocator();
#endif
  malloc_trim(0);
  std::ifstream statm("/proc/self/statm");
  int64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

// The most this process has held resident since the last ResetPeakResident, in bytes; -1 when
// the system keeps no such mark for us.
int64_t PeakResident() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stoll(line.substr(6)) * 1024;
  }
  return -1;
}
bool ResetPeakResident() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

// The connection's two ping timers are armed (so it has handled the previous tick).
bool BothTimersArmed(FakeClock& clock) {
  return Eventually([&] { return clock.Pending() >= 2; });
}

class Gate {
 public:
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Records every call; Request is answered by on_request (default: fill with the offset's low
// byte).
class RecordingModel final : public Model {
 public:
  using RequestFn =
      std::function<Error(const std::string& name, int64_t offset, std::span<uint8_t> buf)>;

  void Closed(Connection& conn, Error err) override {
    std::lock_guard lock(mu_);
    closed_count++;
    closed_err = err;
    closed_id = conn.ID();
    closed_conn_reported_closed = conn.Closed();
    cv_.notify_all();
  }
  void ClusterConfig(DeviceID, ::qm::protocol::ClusterConfig config) override {
    std::lock_guard lock(mu_);
    configs.push_back(std::move(config));
    cv_.notify_all();
  }
  void DownloadProgress(DeviceID, std::string folder,
                        std::vector<FileDownloadProgressUpdate> updates) override {
    std::lock_guard lock(mu_);
    progress.push_back({std::move(folder), std::move(updates)});
    cv_.notify_all();
  }
  void Index(DeviceID device, std::string folder, std::vector<FileInfo> files) override {
    std::lock_guard lock(mu_);
    EXPECT_EQ(device, expected_device);
    indexes.push_back({std::move(folder), std::move(files)});
    cv_.notify_all();
  }
  void IndexUpdate(DeviceID, std::string folder, std::vector<FileInfo> files) override {
    std::function<void()> fn;
    {
      std::lock_guard lock(mu_);
      fn = on_update;
    }
    if (fn) fn();  // outside the lock: it may wait
    std::lock_guard lock(mu_);
    updates.push_back({std::move(folder), std::move(files)});
    cv_.notify_all();
  }
  Error Request(DeviceID, std::string folder, std::string name, int64_t offset,
                std::span<const uint8_t> hash, bool from_temporary,
                std::span<uint8_t> buf) override {
    RequestFn fn;
    {
      std::lock_guard lock(mu_);
      requests.push_back({folder, name, offset, Bytes(hash.begin(), hash.end()), from_temporary,
                          buf.size(), buf.data()});
      fn = on_request;
      cv_.notify_all();
    }
    if (fn) return fn(name, offset, buf);
    std::memset(buf.data(), static_cast<int>(offset & 0xFF), buf.size());
    return Error();
  }

  template <typename Pred>
  bool WaitFor(Pred pred) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return pred(*this); });
  }
  template <typename Fn>
  auto With(Fn fn) {
    std::lock_guard lock(mu_);
    return fn(*this);
  }

  struct IndexCall {
    std::string folder;
    std::vector<FileInfo> files;
  };
  struct RequestCall {
    std::string folder, name;
    int64_t offset;
    Bytes hash;
    bool from_temporary;
    size_t size;
    const uint8_t* buf;
  };

  DeviceID expected_device;
  RequestFn on_request;
  std::function<void()> on_update;  // called before an update is recorded
  std::vector<::qm::protocol::ClusterConfig> configs;
  std::vector<IndexCall> indexes, updates;
  std::vector<std::pair<std::string, std::vector<FileDownloadProgressUpdate>>> progress;
  std::vector<RequestCall> requests;
  int closed_count = 0;
  Error closed_err;
  DeviceID closed_id;
  bool closed_conn_reported_closed = false;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
};

struct Side {
  std::shared_ptr<Stream> stream;
  std::shared_ptr<RecordingModel> model;
  std::shared_ptr<Connection> conn;
};

Side MakeSide(std::shared_ptr<Stream> stream, DeviceID peer, Compression c, Clock& clock) {
  Side s;
  s.stream = std::move(stream);
  s.model = std::make_shared<RecordingModel>();
  s.model->expected_device = peer;
  s.conn = NewConnection(peer, std::make_shared<StreamReader>(s.stream),
                         std::make_shared<StreamWriter>(s.stream), s.model, "test", c, clock);
  return s;
}

// Closes the streams at the end of a test and checks that every connection thread ended.
class Teardown {
 public:
  void Add(Side& s) { sides_.push_back(&s); }
  ~Teardown() {
    std::vector<std::weak_ptr<RecordingModel>> models;
    for (Side* s : sides_) {
      (void)s->stream->Close();  // closing is the point here
      models.push_back(s->model);
      s->conn.reset();
      s->model.reset();
    }
    for (auto& m : models) EXPECT_TRUE(AllThreadsEnded(m));
  }

 private:
  std::vector<Side*> sides_;
};

// Two started connections that have exchanged cluster configurations.
struct Pair {
  explicit Pair(Compression ca = CompressMetadata, Compression cb = CompressMetadata,
                Clock& clock = SystemClock()) {
    auto streams = SocketPair();
    EXPECT_TRUE(streams.has_value());
    a = MakeSide(std::move(streams->first), TestID(2), ca, clock);
    b = MakeSide(std::move(streams->second), TestID(1), cb, clock);
    teardown.Add(a);
    teardown.Add(b);
    a.conn->Start();
    b.conn->Start();
    a.conn->ClusterConfig({.Folders = {Folder{.ID = "default"}}});
    b.conn->ClusterConfig({.Folders = {Folder{.ID = "default"}}});
    EXPECT_TRUE(a.model->WaitFor([](auto& m) { return m.configs.size() == 1; }));
    EXPECT_TRUE(b.model->WaitFor([](auto& m) { return m.configs.size() == 1; }));
  }
  Side a, b;
  Teardown teardown;  // last: runs first
};

// The bytes of msg as one frame.
Bytes FrameBytes(const Message& msg) {
  struct Collect final : Writer {
    Error Write(std::span<const uint8_t> data) override {
      bytes.insert(bytes.end(), data.begin(), data.end());
      return Error();
    }
    Bytes bytes;
  } w;
  EXPECT_FALSE(writeMessage(w, msg, CompressNever));
  return w.bytes;
}

// The far end of a connection, driven by hand with raw frames.
struct RawPeer {
  explicit RawPeer(std::shared_ptr<Stream> s) : stream(std::move(s)), r(stream), w(stream) {}
  void Send(const Message& m, Compression c = CompressNever) {
    Error err = writeMessage(w, m, c);
    ASSERT_FALSE(err) << err.message();
  }
  void SendBytes(const Bytes& b) { ASSERT_FALSE(stream->Write(b)); }
  // The next known message from the connection.
  Result<Message> Next() {
    while (true) {
      auto m = readMessage(r);
      if (m || !m.error().SameAs(errUnknownMessage)) return m;
    }
  }
  std::shared_ptr<Stream> stream;
  StreamReader r;
  StreamWriter w;
};

struct RawSetup {
  explicit RawSetup(Compression c = CompressMetadata, Clock& clock = SystemClock()) {
    auto streams = SocketPair();
    EXPECT_TRUE(streams.has_value());
    side = MakeSide(std::move(streams->first), TestID(9), c, clock);
    peer = std::make_unique<RawPeer>(std::move(streams->second));
    teardown.Add(side);
  }
  ~RawSetup() { (void)peer->stream->Close(); }  // teardown: a close error is not under test
  Side side;
  std::unique_ptr<RawPeer> peer;
  Teardown teardown;
};

TEST(Connection, ExchangesEveryMessageType) {
  const std::pair<Compression, Compression> settings[] = {{CompressNever, CompressAlways},
                                                          {CompressAlways, CompressMetadata},
                                                          {CompressMetadata, CompressNever}};
  for (auto [ca, cb] : settings) {
    SCOPED_TRACE(MarshalText(ca) + "/" + MarshalText(cb));
    auto [in_before, out_before] = TotalInOut();
    Pair p(ca, cb);

    std::vector<FileInfo> files;
    for (int i = 0; i < 50; i++) {
      files.push_back(
          FileInfo{.Name = "dir/file" + std::to_string(i),
                   .Size = 131072,
                   .Blocks = {BlockInfo{.Size = 131072, .Hash = Bytes(32, uint8_t(i))}}});
    }
    ASSERT_FALSE(p.a.conn->Index("default", files));
    ASSERT_FALSE(p.a.conn->IndexUpdate("default", {FileInfo{.Name = "new", .Sequence = 7}}));
    p.a.conn->DownloadProgress(
        "default", {FileDownloadProgressUpdate{.Name = "dir/file1", .BlockIndexes = {0, 3}}});
    ASSERT_TRUE(p.b.model->WaitFor([](auto& m) { return !m.progress.empty(); }));

    p.b.model->With([&](auto& m) {
      ASSERT_EQ(m.indexes.size(), 1u);
      EXPECT_EQ(m.indexes[0].folder, "default");
      EXPECT_EQ(m.indexes[0].files, files);
      ASSERT_EQ(m.updates.size(), 1u);
      EXPECT_EQ(m.updates[0].files[0].Sequence, 7);
      EXPECT_EQ(m.progress[0].second[0].BlockIndexes, (std::vector<int32_t>{0, 3}));
    });

    // Block data both ways.
    auto data = p.a.conn->Request("default", "dir/file1", 131072 * 3 + 5, 1000, Bytes(32, 1), true);
    ASSERT_TRUE(data.has_value()) << data.error().message();
    EXPECT_EQ(*data, Bytes(1000, uint8_t((131072 * 3 + 5) & 0xFF)));
    auto back = p.b.conn->Request("default", "x", 7, 131072, {}, false);
    ASSERT_TRUE(back.has_value()) << back.error().message();
    EXPECT_EQ(*back, Bytes(131072, 7));
    p.b.model->With([&](auto& m) {
      ASSERT_EQ(m.requests.size(), 1u);
      EXPECT_EQ(m.requests[0].name, "dir/file1");
      EXPECT_EQ(m.requests[0].offset, 131072 * 3 + 5);
      EXPECT_EQ(m.requests[0].hash, Bytes(32, 1));
      EXPECT_TRUE(m.requests[0].from_temporary);
    });

    // Every byte one side wrote, the other read. A writer counts its bytes only once its write
    // call has returned, which can be after the peer has read them, so wait for the counts.
    auto sa = p.a.conn->Statistics();
    auto sb = p.b.conn->Statistics();
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         (sa.OutBytesTotal != sb.InBytesTotal || sb.OutBytesTotal != sa.InBytesTotal) &&
         std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      sa = p.a.conn->Statistics();
      sb = p.b.conn->Statistics();
    }
    EXPECT_GT(sa.OutBytesTotal, 0);
    EXPECT_EQ(sa.OutBytesTotal, sb.InBytesTotal);
    EXPECT_EQ(sb.OutBytesTotal, sa.InBytesTotal);
    auto [in_after, out_after] = TotalInOut();
    EXPECT_GE(in_after - in_before, sa.InBytesTotal + sb.InBytesTotal);
    EXPECT_GE(out_after - out_before, sa.OutBytesTotal + sb.OutBytesTotal);
    EXPECT_FALSE(p.a.conn->Closed());
  }
}

// Storing an index takes the model a while; meanwhile requests and responses keep flowing in
// both directions, and the messages for the model still reach it one at a time and in order
// (download progress after the update sent before it).
TEST(Connection, AnIndexBeingStoredHoldsNoRequestOrResponse) {
  Gate storeA, storeB;
  std::atomic<int> storingA = 0, storingB = 0;
  std::atomic<bool> served = false;
  Pair p;
  std::jthread requests;
  // A failed check ends the test with both models let go (before the requests are joined).
  struct openAtEnd {
    Gate &a, &b;
    ~openAtEnd() {
      a.Open();
      b.Open();
    }
  } opener{storeA, storeB};
  p.a.model->on_update = [&] {
    storingA++;
    storeA.Wait();
  };
  p.b.model->on_update = [&] {
    storingB++;
    storeB.Wait();
  };
  // One message for each model waits behind the update it is storing.
  ASSERT_FALSE(p.a.conn->IndexUpdate("default", {FileInfo{.Name = "a0"}}));
  p.a.conn->DownloadProgress("default", {FileDownloadProgressUpdate{.Name = "a0"}});
  ASSERT_FALSE(p.b.conn->IndexUpdate("default", {FileInfo{.Name = "b0"}}));
  ASSERT_FALSE(p.b.conn->IndexUpdate("default", {FileInfo{.Name = "b1"}}));
  ASSERT_TRUE(Eventually([&] { return storingA == 1 && storingB == 1; }));

  requests = std::jthread([&] {
    for (int i = 0; i < 20; i++) {
      auto ab = p.a.conn->Request("default", "x", i, 1000, {}, false);
      ASSERT_TRUE(ab.has_value()) << ab.error().message();
      EXPECT_EQ(*ab, Bytes(1000, uint8_t(i)));
      auto ba = p.b.conn->Request("default", "y", i + 1, 10, {}, false);
      ASSERT_TRUE(ba.has_value()) << ba.error().message();
      EXPECT_EQ(*ba, Bytes(10, uint8_t(i + 1)));
    }
    served = true;
  });
  EXPECT_TRUE(Eventually([&] { return served.load(); }))
      << "requests waited for the index being stored";
  EXPECT_EQ(storingA, 1);
  EXPECT_EQ(storingB, 1);
  p.b.model->With([](auto& m) {
    EXPECT_TRUE(m.updates.empty());
    EXPECT_TRUE(m.progress.empty()) << "progress overtook the update sent before it";
  });

  storeA.Open();
  storeB.Open();
  requests.join();
  ASSERT_FALSE(p.a.conn->IndexUpdate("default", {FileInfo{.Name = "a1"}}));
  ASSERT_TRUE(p.b.model->WaitFor([](auto& m) { return m.updates.size() == 2; }));
  ASSERT_TRUE(p.a.model->WaitFor([](auto& m) { return m.updates.size() == 2; }));
  p.b.model->With([](auto& m) {
    EXPECT_EQ(m.updates[0].files[0].Name, "a0");
    EXPECT_EQ(m.updates[1].files[0].Name, "a1");
    ASSERT_EQ(m.progress.size(), 1u);
    EXPECT_EQ(m.progress[0].second[0].Name, "a0");
  });
  p.a.model->With([](auto& m) {
    EXPECT_EQ(m.updates[0].files[0].Name, "b0");
    EXPECT_EQ(m.updates[1].files[0].Name, "b1");
  });
}

// A connection closed while its model stores an index ends every thread once the store
// returns; the update read behind it is dropped, not handed over after the close.
TEST(Connection, ACloseWhileAnIndexIsStoredDropsWhatWaitsBehindIt) {
  Gate store;
  std::atomic<int> storing = 0;
  Pair p;
  struct openAtEnd {
    Gate& g;
    ~openAtEnd() { g.Open(); }
  } opener{store};
  p.b.model->on_update = [&] {
    storing++;
    store.Wait();
  };
  ASSERT_FALSE(p.a.conn->IndexUpdate("default", {FileInfo{.Name = "f0"}}));
  ASSERT_FALSE(p.a.conn->IndexUpdate("default", {FileInfo{.Name = "f1"}}));
  ASSERT_TRUE(Eventually([&] { return storing == 1; }));
  (void)p.b.stream->Close();  // closing is the point here
  ASSERT_TRUE(p.b.model->WaitFor([](auto& m) { return m.closed_count == 1; }));
  store.Open();
  p.b.conn->Wait();
  EXPECT_EQ(storing, 1);
  p.b.model->With([](auto& m) {
    ASSERT_EQ(m.updates.size(), 1u);
    EXPECT_EQ(m.updates[0].files[0].Name, "f0");
  });
}

TEST(Connection, ResponsesOutOfOrderAreMatchedByID) {
  Gate slow_may_finish;
  Pair p;
  p.b.model->on_request = [&](const std::string& name, int64_t, std::span<uint8_t> buf) {
    if (name == "slow") slow_may_finish.Wait();
    std::memset(buf.data(), name == "slow" ? 's' : 'f', buf.size());
    return Error();
  };
  RequestResult slow_result;
  std::jthread slow([&] { slow_result = p.a.conn->Request("default", "slow", 0, 10, {}, false); });
  ASSERT_TRUE(p.b.model->WaitFor([](auto& m) { return m.requests.size() == 1; }));
  // The second request overtakes the first.
  auto fast = p.a.conn->Request("default", "fast", 0, 20, {}, false);
  ASSERT_TRUE(fast.has_value());
  EXPECT_EQ(*fast, Bytes(20, 'f'));
  slow_may_finish.Open();
  slow.join();
  ASSERT_TRUE(slow_result.has_value());
  EXPECT_EQ(*slow_result, Bytes(10, 's'));
}

TEST(Connection, ResponseCodes) {
  Pair p;
  const Error custom("disk on fire");
  struct Case {
    const char* name;
    Error returned;
    Error want;
  };
  const Case cases[] = {
      {"missing", ErrNoSuchFile, ErrNoSuchFile},
      {"wrapped", Wrap("opening", ErrNoSuchFile), ErrNoSuchFile},
      {"invalid", ErrInvalid, ErrInvalid},
      {"other", custom, ErrGeneric},
  };
  p.b.model->on_request = [&](const std::string& name, int64_t, std::span<uint8_t>) {
    for (const auto& tc : cases) {
      if (name == tc.name) return tc.returned;
    }
    return Error();
  };
  for (const auto& tc : cases) {
    auto got = p.a.conn->Request("default", tc.name, 0, 10, {}, false);
    ASSERT_FALSE(got.has_value()) << tc.name;
    EXPECT_TRUE(got.error().SameAs(tc.want)) << tc.name << ": " << got.error().message();
  }

  // Codes no table row names read as the generic error.
  EXPECT_TRUE(lookupError(static_cast<ErrorCode>(9)).SameAs(ErrGeneric));
  EXPECT_FALSE(lookupError(ErrorCodeNoError));
  EXPECT_EQ(lookupCode(Error()), ErrorCodeNoError);
  EXPECT_EQ(lookupCode(ErrGeneric), ErrorCodeGeneric);
  EXPECT_EQ(lookupCode(Error("no such file")), ErrorCodeGeneric) << "matched by identity";
}

TEST(Connection, RequestSizes) {
  Pair p;
  // Block-sized requests are served from the connection's pool: later ones get buffers that
  // earlier ones used.
  constexpr int kBlocks = 4;
  for (int i = 0; i < kBlocks; i++) {
    auto got = p.a.conn->Request("default", "f", 0, 131072, {}, false);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->size(), 131072u);
  }
  p.b.model->With([](auto& m) {
    ASSERT_EQ(m.requests.size(), size_t{kBlocks});
    std::set<const uint8_t*> distinct;
    for (const auto& r : m.requests) {
      EXPECT_EQ(r.size, 131072u);
      distinct.insert(r.buf);
    }
    EXPECT_LT(distinct.size(), size_t{kBlocks});
  });

  auto bigger = p.a.conn->Request("default", "f", 1, 131073, {}, false);
  ASSERT_TRUE(bigger.has_value());
  EXPECT_EQ(*bigger, Bytes(131073, 1));

  // Sizes the peer refuses without asking its receiver or allocating.
  for (int size : {kMaxRequestSize + 1, -1, std::numeric_limits<int32_t>::min()}) {
    auto got = p.a.conn->Request("default", "f", 0, size, {}, false);
    ASSERT_FALSE(got.has_value()) << size;
    EXPECT_TRUE(got.error().SameAs(ErrInvalid)) << size << ": " << got.error().message();
  }
  EXPECT_EQ(p.b.model->With([](auto& m) { return m.requests.size(); }), size_t{kBlocks + 1});
  EXPECT_FALSE(p.a.conn->Closed());
  EXPECT_FALSE(p.b.conn->Closed());
}

TEST(Connection, ClosingTheStreamEndsReaderAndReleasesRequests) {
  Gate never;
  Pair p;
  struct OpenAtEnd {
    Gate& g;
    ~OpenAtEnd() { g.Open(); }
  } open_at_end{never};
  p.b.model->on_request = [&](const std::string&, int64_t, std::span<uint8_t>) {
    never.Wait();
    return Error();
  };
  RequestResult waiting;
  std::jthread requester([&] { waiting = p.a.conn->Request("default", "f", 0, 10, {}, false); });
  ASSERT_TRUE(p.b.model->WaitFor([](auto& m) { return m.requests.size() == 1; }));

  (void)p.a.stream->Close();  // closing is the point here
  ASSERT_TRUE(p.a.model->WaitFor([](auto& m) { return m.closed_count > 0; }));
  requester.join();
  ASSERT_FALSE(waiting.has_value());
  EXPECT_TRUE(waiting.error().SameAs(ErrClosed));
  p.a.model->With([&](auto& m) {
    EXPECT_EQ(m.closed_count, 1);
    EXPECT_TRUE(m.closed_err.message().starts_with("reading length: ")) << m.closed_err.message();
    EXPECT_TRUE(m.closed_err.Is(qm::ErrClosed));
    EXPECT_EQ(m.closed_id, TestID(2));
    EXPECT_TRUE(m.closed_conn_reported_closed) << "closed is set before Model.Closed";
  });

  // After the close: no waiting, no sending.
  EXPECT_TRUE(p.a.conn->Closed());
  EXPECT_TRUE(p.a.conn->Index("default", {}).SameAs(ErrClosed));
  EXPECT_TRUE(p.a.conn->IndexUpdate("default", {}).SameAs(ErrClosed));
  auto late = p.a.conn->Request("default", "f", 0, 10, {}, false);
  ASSERT_FALSE(late.has_value());
  EXPECT_TRUE(late.error().SameAs(ErrClosed));
  p.a.conn->ClusterConfig({});  // dropped without a word
  p.a.conn->DownloadProgress("default", {});

  // The other side sees the end of the stream.
  ASSERT_TRUE(p.b.model->WaitFor([](auto& m) { return m.closed_count > 0; }));
  EXPECT_EQ(p.b.model->With([](auto& m) { return m.closed_err.message(); }), "reading length: EOF");
}

TEST(Connection, ReaderProtocolErrorsFromARawPeer) {
  struct Case {
    const char* what;
    std::vector<Message> frames;
    Bytes tail;                // raw bytes after the frames
    bool close_after = false;  // the peer then closes its end
    std::string want;
  };
  Bytes half_frame = {0x00, 0x02, 0x08, 0x01, 0x00, 0x00, 0x00, 0x40, 0x0A};
  const Case cases[] = {
      {"ping first", {Ping{}}, {}, false, "protocol error: ping message in state 0"},
      {"index first",
       {Index{.Folder = "f"}},
       {},
       false,
       "protocol error: index message in state 0"},
      {"request first",
       {Request{.ID = 1}},
       {},
       false,
       "protocol error: request message in state 0"},
      {"second cluster config",
       {ClusterConfig{}, ClusterConfig{}},
       {},
       false,
       "protocol error: cluster config message in state 1"},
      {"close with reason",
       {ClusterConfig{}, Close{.Reason = "going away\nnow"}},
       {},
       false,
       "going away\nnow"},
      {"close before anything", {Close{.Reason = "not you"}}, {}, false, "not you"},
      {"close with empty reason", {ClusterConfig{}, Close{}}, {}, false, ""},
      {"unknown compression",
       {ClusterConfig{}},
       {0x00, 0x04, 0x08, 0x09, 0x10, 0x02, 0, 0, 0, 0},
       false,
       "unknown message compression 2"},
      {"peer closes mid-frame",
       {ClusterConfig{}},
       half_frame,
       true,
       "reading message: unexpected EOF"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    RawSetup s;
    s.side.conn->Start();
    for (const auto& f : tc.frames) s.peer->Send(f);
    if (!tc.tail.empty()) s.peer->SendBytes(tc.tail);
    if (tc.close_after) (void)s.peer->stream->Close();  // closing is the point here
    ASSERT_TRUE(s.side.model->WaitFor([](auto& m) { return m.closed_count > 0; }));
    s.side.model->With([&](auto& m) {
      EXPECT_TRUE(m.closed_err) << "an error, even with an empty text";
      EXPECT_EQ(m.closed_err.message(), tc.want);
    });
    EXPECT_TRUE(s.side.conn->Closed());
  }
}

TEST(Connection, UnknownFramesAndUnmatchedResponsesAreIgnored) {
  RawSetup s;
  s.side.conn->Start();
  s.peer->Send(ClusterConfig{});
  s.peer->SendBytes({0x00, 0x02, 0x08, 0x09, 0x00, 0x00, 0x00, 0x03, 1, 2, 3});  // type 9
  s.peer->Send(Response{.ID = 99, .Data = Bytes(5)});  // nobody waits for it
  s.peer->Send(Index{.Folder = "f", .Files = {FileInfo{.Name = "a"}}});
  ASSERT_TRUE(s.side.model->WaitFor([](auto& m) { return m.indexes.size() == 1; }));
  EXPECT_FALSE(s.side.conn->Closed());
  EXPECT_EQ(s.side.model->With([](auto& m) { return m.closed_count; }), 0);
}

TEST(Connection, PingOnlyWhenNothingWasWritten) {
  FakeClock clock;
  const auto t0 = clock.Now();
  RawSetup s(CompressMetadata, clock);
  std::mutex mu;
  std::vector<std::pair<size_t, Clock::Duration>> seen;  // (type, time after t0)
  std::condition_variable cv;
  std::jthread reader([&] {
    while (auto m = s.peer->Next()) {
      std::lock_guard lock(mu);
      seen.push_back({m->index(), clock.Now() - t0});
      cv.notify_all();
    }
  });
  struct CloseAtEnd {
    Stream& s;
    ~CloseAtEnd() { (void)s.Close(); }  // teardown: a close error is not under test
  } close_at_end{*s.peer->stream};
  auto wait_seen = [&](size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] { return seen.size() >= n; });
  };

  s.side.conn->Start();
  s.peer->Send(ClusterConfig{});
  ASSERT_TRUE(s.side.model->WaitFor([](auto& m) { return m.configs.size() == 1; }));
  s.side.conn->ClusterConfig({});
  ASSERT_TRUE(wait_seen(1));
  // A write every 30 s, 120 s long: every ping is skipped.
  for (int i = 1; i <= 4; i++) {
    for (int step = 0; step < 2; step++) {
      ASSERT_TRUE(BothTimersArmed(clock))
          << s.side.model->With([](auto& m) { return m.closed_err.message(); });
      clock.Advance(15s);
    }
    int64_t out_before = s.side.conn->Statistics().OutBytesTotal;
    s.side.conn->DownloadProgress("f", {});
    ASSERT_TRUE(wait_seen(1 + i));
    // The writer has also noted the time of its write (the peer may read the frame first).
    ASSERT_TRUE(Eventually([&] { return s.side.conn->Statistics().OutBytesTotal > out_before; }));
  }
  // Then silence from our side: the first ping comes 45 to 90 s after the last write.
  for (int step = 0; step < 6; step++) {
    ASSERT_TRUE(BothTimersArmed(clock))
        << s.side.model->With([](auto& m) { return m.closed_err.message(); });
    clock.Advance(15s);
  }
  ASSERT_TRUE(wait_seen(6));
  std::lock_guard lock(mu);
  ASSERT_EQ(seen.size(), 6u) << [&] {
    std::string out;
    for (auto& [t, d] : seen) out += Sprintf("(%d %v) ", t, d);
    return out;
  }();
  for (size_t i = 0; i < 5; i++) EXPECT_NE(seen[i].first, size_t{messageTypePing}) << i;
  EXPECT_EQ(seen[5].first, size_t{messageTypePing});
  EXPECT_GE(seen[5].second - 120s, 45s);
  EXPECT_LE(seen[5].second - 120s, 90s);
  EXPECT_FALSE(s.side.conn->Closed()) << "the peer's last byte is 180 s old, within 300 s";
}

TEST(Connection, SilentPeerTimesOut) {
  struct Case {
    const char* what;
    bool peer_speaks;
    int checks_survived;  // ping-receiver checks (every 150 s) before the drop
  };
  const Case cases[] = {
      {"peer sent its cluster config, then nothing", true, 2},  // 150 s and exactly 300 s pass
      {"peer never sent a byte", false, 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    FakeClock clock;
    RawSetup s(CompressMetadata, clock);
    s.side.conn->Start();
    if (tc.peer_speaks) {
      s.peer->Send(ClusterConfig{});
      ASSERT_TRUE(s.side.model->WaitFor([](auto& m) { return m.configs.size() == 1; }));
    }
    for (int i = 0; i < tc.checks_survived; i++) {
      ASSERT_TRUE(BothTimersArmed(clock))
          << s.side.model->With([](auto& m) { return m.closed_err.message(); });
      clock.Advance(kPingReceiveInterval);
      ASSERT_TRUE(BothTimersArmed(clock)) << s.side.model->With(
          [](auto& m) { return m.closed_err.message(); });  // the check ran and re-armed
      EXPECT_FALSE(s.side.conn->Closed()) << "check " << i;
    }
    ASSERT_TRUE(BothTimersArmed(clock))
        << s.side.model->With([](auto& m) { return m.closed_err.message(); });
    clock.Advance(kPingReceiveInterval);
    ASSERT_TRUE(s.side.model->WaitFor([](auto& m) { return m.closed_count > 0; }));
    s.side.model->With([](auto& m) {
      EXPECT_TRUE(m.closed_err.SameAs(ErrTimeout)) << m.closed_err.message();
      EXPECT_EQ(m.closed_err.message(), "read timeout");
    });
    // The owner closes the stream, which ends the reader.
    (void)s.side.stream->Close();  // closing is the point here
  }
}

// Many requests and index updates in flight both ways when one stream is closed: every caller
// returns (with its own data or ErrClosed, never another's bytes), each side reports Closed once
// and all threads end.
TEST(Connection, CloseDuringTrafficReleasesEveryCaller) {
  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE(round);
    Pair p;
    std::atomic<int> served{0};
    for (Side* s : {&p.a, &p.b}) {
      s->model->on_request = [&](const std::string&, int64_t offset, std::span<uint8_t> buf) {
        served++;
        std::memset(buf.data(), static_cast<int>(offset & 0xFF), buf.size());
        return Error();
      };
    }
    std::atomic<int> ok{0}, wrong{0};
    std::vector<std::jthread> callers;
    for (int t = 0; t < 8; t++) {
      Side& s = t % 2 ? p.a : p.b;
      callers.emplace_back([&, t] {
        for (int i = 0;; i++) {
          const int size = (i % 3 == 0) ? 131073 : 1000 + t;
          auto got = s.conn->Request("default", "f", t + i, size, {}, false);
          if (got) {
            ok++;
            if (*got != Bytes(size, uint8_t((t + i) & 0xFF))) wrong++;
          } else {
            if (!got.error().SameAs(ErrClosed)) wrong++;
            return;
          }
          if (s.conn->IndexUpdate("default", {FileInfo{.Name = "x"}}).SameAs(ErrClosed)) return;
        }
      });
    }
    const bool busy = Eventually([&] { return served > 200; });
    (void)(round % 2 ? p.a : p.b).stream->Close();  // closing is the point here
    callers.clear();  // every caller returns
    ASSERT_TRUE(busy);
    EXPECT_EQ(wrong, 0);
    EXPECT_GT(ok, 0);
    for (Side* s : {&p.a, &p.b}) {
      ASSERT_TRUE(s->model->WaitFor([](auto& m) { return m.closed_count > 0; }));
      EXPECT_EQ(s->model->With([](auto& m) { return m.closed_count; }), 1);
    }
  }
}

// A stream whose reads and writes all fail together when the gate opens.
struct FailingIO {
  Gate gate;
  std::atomic<int> writes_entered{0};
  struct R final : Reader {
    FailingIO* io;
    Result<size_t> Read(std::span<uint8_t>) override {
      io->gate.Wait();
      return Unexpected(Error("read failed"));
    }
  };
  struct W final : Writer {
    FailingIO* io;
    Error Write(std::span<const uint8_t>) override {
      io->writes_entered++;
      io->gate.Wait();
      return Error("write failed");
    }
  };
};

// A model that takes every message and does nothing with it; tests override Closed.
class QuietModel : public Model {
 public:
  void ClusterConfig(DeviceID, ::qm::protocol::ClusterConfig) override {}
  void DownloadProgress(DeviceID, std::string, std::vector<FileDownloadProgressUpdate>) override {}
  void Index(DeviceID, std::string, std::vector<FileInfo>) override {}
  void IndexUpdate(DeviceID, std::string, std::vector<FileInfo>) override {}
  Error Request(DeviceID, std::string, std::string, int64_t, std::span<const uint8_t>, bool,
                std::span<uint8_t>) override {
    return Error();
  }
};

class CountingClosedModel final : public QuietModel {
 public:
  explicit CountingClosedModel(std::shared_ptr<std::atomic<int>> n) : n_(std::move(n)) {}
  void Closed(Connection&, Error) override { (*n_)++; }

 private:
  std::shared_ptr<std::atomic<int>> n_;
};

// Messages queued behind a writer are taken as one batch of at most about a megabyte, and
// what does not fit waits for the next. A close that lands while the batch is being encoded
// must release those that did not fit too: their senders (and the owner's Wait after them)
// would otherwise wait for ever.
TEST(Connection, ACloseWhileABatchIsEncodedReleasesWhatDidNotFit) {
  struct Stream {
    Gate gate;
    std::atomic<int> writes{0};
    struct R final : Reader {
      Stream* s;
      Result<size_t> Read(std::span<uint8_t>) override {
        s->gate.Wait();
        // Long enough for the writer to take the queued messages and start encoding them.
        std::this_thread::sleep_for(1ms);
        return Unexpected(Error("read failed"));
      }
    };
    struct W final : Writer {
      Stream* s;
      Error Write(std::span<const uint8_t>) override {
        if (s->writes++ == 0) s->gate.Wait();
        return Error();
      }
    };
  };
  for (int round = 0; round < 3; round++) {
    SCOPED_TRACE(round);
    Stream io;
    auto r = std::make_shared<Stream::R>();
    r->s = &io;
    auto w = std::make_shared<Stream::W>();
    w->s = &io;
    auto n = std::make_shared<std::atomic<int>>(0);
    auto conn = NewConnection(TestID(4), r, w, std::make_shared<CountingClosedModel>(n), "batch",
                              CompressNever, SystemClock());
    conn->Start();
    std::atomic<int> returned{0};
    std::vector<std::thread> senders;
    senders.emplace_back([&] {
      conn->ClusterConfig({});  // writes, and waits in its write for the gate
      returned++;
    });
    ASSERT_TRUE(Eventually([&] { return io.writes.load() == 1; }));
    // Many small records take a while to encode: the close lands meanwhile.
    std::vector<FileInfo> files;
    for (int i = 0; i < 8000; i++) files.push_back(FileInfo{.Name = "dir/file" + std::to_string(i)});
    senders.emplace_back([&] {
      (void)conn->Index("default", files);  // a close overtaking it is not an error here
      returned++;
    });
    std::this_thread::sleep_for(50ms);  // queued first
    for (int t = 0; t < 3; t++) {
      senders.emplace_back([&] {
        FileDownloadProgressUpdate u{.Name = "f", .BlockIndexes = std::vector<int32_t>(500000, 7)};
        conn->DownloadProgress("default", {u});
        returned++;
      });
    }
    std::this_thread::sleep_for(50ms);  // all queued behind the blocked write
    io.gate.Open();
    if (!Eventually([&] { return returned.load() == int(senders.size()); })) {
      // Their threads can never end: report instead of hanging in the joins.
      for (auto& t : senders) t.detach();
      new std::shared_ptr<Connection>(std::move(conn));  // left to the failing process
      FAIL() << returned.load() << " of " << senders.size() << " senders returned";
    }
    for (auto& t : senders) t.join();
    conn.reset();  // waits for every thread of the connection
    EXPECT_EQ(n->load(), 1);
  }
}

TEST(Connection, ClosedOnceWhenReaderWriterAndPingReceiverFailTogether) {
  for (int round = 0; round < 5; round++) {
    FakeClock clock;
    FailingIO io;
    auto r = std::make_shared<FailingIO::R>();
    r->io = &io;
    auto w = std::make_shared<FailingIO::W>();
    w->io = &io;
    auto closed = std::make_shared<std::atomic<int>>(0);
    auto model = std::make_shared<CountingClosedModel>(closed);
    std::weak_ptr<Model> weak = model;
    auto conn = NewConnection(TestID(3), r, w, std::move(model), "failing", CompressNever, clock);
    conn->Start();
    // The sender writes its message itself and blocks in Write.
    std::jthread sender([&] { conn->ClusterConfig({}); });
    ASSERT_TRUE(Eventually([&] { return io.writes_entered > 0; }));
    ASSERT_TRUE(BothTimersArmed(clock));

    io.gate.Open();
    clock.Advance(kPingReceiveInterval);  // nothing was ever read: a time-out too
    sender.join();
    conn.reset();
    ASSERT_TRUE(AllThreadsEnded(weak));
    EXPECT_EQ(*closed, 1) << "round " << round;
  }
}

// A sender may hold its own model's lock while it sends (a cluster configuration goes out
// under the lock that registers the connection); the close its write runs into takes that
// lock, so it must reach the model from another thread.
TEST(Connection, ACloseMetBySendingReachesTheModelOffTheSendersThread) {
  struct LockingModel final : QuietModel {
    std::mutex mu;  // the model's own lock
    std::mutex seen_mu;
    std::optional<std::thread::id> closed_on;
    bool got_lock = false;
    void Closed(Connection&, Error) override {
      // Tried rather than waited for, so a close on the sender's own thread fails the test
      // instead of hanging it. Plain try_lock, which ThreadSanitizer follows.
      const bool locked = Eventually([&] { return mu.try_lock(); });
      if (locked) mu.unlock();
      std::lock_guard lock(seen_mu);
      closed_on = std::this_thread::get_id();
      got_lock = locked;
    }
  };
  struct BlockedReader final : Reader {
    Gate gate;
    Result<size_t> Read(std::span<uint8_t>) override {
      gate.Wait();
      return Unexpected(Error("read failed"));
    }
  };
  struct FailingWriter final : Writer {
    Error Write(std::span<const uint8_t>) override { return Error("write failed"); }
  };
  FakeClock clock;
  auto r = std::make_shared<BlockedReader>();
  auto w = std::make_shared<FailingWriter>();
  auto model = std::make_shared<LockingModel>();
  std::weak_ptr<Model> weak = model;
  auto conn = NewConnection(TestID(3), r, w, model, "failing", CompressNever, clock);
  conn->Start();
  std::thread::id sender_id;
  {
    std::jthread sender([&] {
      sender_id = std::this_thread::get_id();
      std::lock_guard lock(model->mu);
      conn->ClusterConfig({});
    });
  }
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(model->seen_mu);
    return model->closed_on.has_value();
  }));
  {
    std::lock_guard lock(model->seen_mu);
    EXPECT_NE(*model->closed_on, sender_id);
    EXPECT_TRUE(model->got_lock);
  }
  r->gate.Open();
  model.reset();
  conn.reset();
  EXPECT_TRUE(AllThreadsEnded(weak));
}

// The reader's close is telling the model, whose Closed waits for the model's own lock; the
// sender that holds that lock then has its write fail. Its close must not wait for the
// reader's, or neither ever ends.
TEST(Connection, ASendersCloseNeverWaitsForTheReadersTellingTheModel) {
  struct LockingModel final : QuietModel {
    // A semaphore, so that the test can hand the lock over from any thread.
    std::counting_semaphore<4> lock{1};
    std::atomic<bool> closing{false};
    std::atomic<int> closed{0};
    void Closed(Connection&, Error) override {
      closing = true;
      lock.acquire();
      closed++;
      lock.release();
    }
  };
  // The peer went away while a message was written to it: the reader sees the end of the
  // stream once the write has begun, and the write fails once the model is being told.
  struct Gone {
    std::shared_ptr<LockingModel> model = std::make_shared<LockingModel>();
    std::atomic<bool> writing{false};
    struct R final : Reader {
      Gone* g;
      Result<size_t> Read(std::span<uint8_t>) override {
        while (!g->writing) std::this_thread::sleep_for(1ms);
        return Unexpected(ErrEOF);
      }
    };
    struct W final : Writer {
      Gone* g;
      Error Write(std::span<const uint8_t>) override {
        g->writing = true;
        while (!g->model->closing) std::this_thread::sleep_for(1ms);
        return Error("write: broken pipe");
      }
    };
  } io;
  FakeClock clock;
  auto r = std::make_shared<Gone::R>();
  r->g = &io;
  auto w = std::make_shared<Gone::W>();
  w->g = &io;
  auto conn = NewConnection(TestID(5), r, w, io.model, "gone", CompressNever, clock);
  std::atomic<bool> sent{false};
  std::jthread sender([&] {
    io.model->lock.acquire();  // as the model registers the connection
    conn->Start();
    conn->ClusterConfig({});
    io.model->lock.release();
    sent = true;
  });
  const bool returned = Eventually([&] { return sent.load(); });
  EXPECT_TRUE(returned) << "the sender waits for a close that waits for the sender's lock";
  if (!returned) io.model->lock.release();  // lets both go, so that the test ends
  sender.join();
  EXPECT_TRUE(Eventually([&] { return io.model->closed == 1; }));
  conn.reset();  // waits for the connection's threads
  EXPECT_EQ(io.model->closed, 1);
}

TEST(Connection, RequestHandlersAreBoundedAndTheReaderKeepsGoing) {
  std::mutex mu;
  int running = 0, max_running = 0;
  Gate release;
  RawSetup s;
  const size_t threads_before = ThreadsAtRest();
  s.side.model->on_request = [&](const std::string&, int64_t offset, std::span<uint8_t> buf) {
    {
      std::lock_guard lock(mu);
      max_running = std::max(max_running, ++running);
    }
    release.Wait();
    std::memset(buf.data(), static_cast<int>(offset), buf.size());
    std::lock_guard lock(mu);
    running--;
    return Error();
  };
  s.side.conn->Start();
  s.peer->Send(ClusterConfig{});
  constexpr int kRequests = 100;
  for (int i = 0; i < kRequests; i++) {
    s.peer->Send(Request{.ID = i, .Folder = "f", .Name = "n", .Offset = i, .Size = 16});
  }
  s.peer->Send(IndexUpdate{.Folder = "f", .Files = {FileInfo{.Name = "after"}}});
  // The update behind 100 requests arrives while the first 64 are still being served.
  ASSERT_TRUE(s.side.model->WaitFor([](auto& m) { return m.updates.size() == 1; }));
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return running == kMaxRequestHandlers;
  }));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(max_running, kMaxRequestHandlers);
  }
  release.Open();

  std::set<int32_t> answered;
  while (answered.size() < size_t{kRequests}) {
    auto m = s.peer->Next();
    ASSERT_TRUE(m.has_value()) << m.error().message();
    if (auto* resp = std::get_if<Response>(&*m)) {
      EXPECT_EQ(resp->Data, Bytes(16, uint8_t(resp->ID)));
      EXPECT_TRUE(answered.insert(resp->ID).second) << "one response per request";
    }
  }
  EXPECT_EQ(max_running, kMaxRequestHandlers);
  EXPECT_EQ(s.side.model->With([](auto& m) { return m.requests.size(); }), size_t{kRequests});
  // Once the work is done, only a few idle handlers stay beside the five connection threads.
  EXPECT_TRUE(Eventually([&] {
    return ThreadCount() <= threads_before + 5 + size_t{kMaxIdleRequestHandlers};
  })) << ThreadCount() - threads_before << " threads left";
  // The ended handlers were joined; new requests still get handlers.
  s.peer->Send(Request{.ID = 500, .Folder = "f", .Name = "n", .Offset = 5, .Size = 3});
  auto m = s.peer->Next();
  ASSERT_TRUE(m.has_value()) << m.error().message();
  ASSERT_TRUE(std::holds_alternative<Response>(*m));
  EXPECT_EQ(std::get<Response>(*m).Data, Bytes(3, 5));
}

TEST(Connection, HostileMessagesEndOnlyTheirConnection) {
  // Messages that would decode into far more memory than their bytes: the connection ends
  // with a protocol error before the receiver sees them, and the memory goes back.
  auto empty_files_lz4 = [] {
    Bytes entries;
    for (int i = 0; i < (2 << 20); i++) entries.insert(entries.end(), {0x12, 0x00});
    auto body = lz4Compress(entries);
    EXPECT_TRUE(body.has_value());
    Bytes frame = {0x00, 0x04, 0x08, 0x01, 0x10, 0x01};  // an LZ4 Index
    const auto n = static_cast<uint32_t>(body->size());
    frame.insert(frame.end(), {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
    frame.insert(frame.end(), body->data(), body->data() + body->size());
    EXPECT_LT(frame.size(), size_t{1} << 20) << "a small frame";
    return frame;
  };
  auto empty_devices = [] {
    // One folder of a million devices of three bytes each (key and an empty body).
    Bytes folder;
    for (int i = 0; i < (1 << 20); i++) folder.insert(folder.end(), {0x82, 0x01, 0x00});
    Bytes cc = {0x0A};
    for (size_t n = folder.size(); n > 0; n >>= 7) {
      cc.push_back(uint8_t((n & 0x7F) | (n > 0x7F ? 0x80 : 0)));
    }
    cc.insert(cc.end(), folder.begin(), folder.end());
    Bytes frame = {0x00, 0x00};  // a plain ClusterConfig
    const auto n = static_cast<uint32_t>(cc.size());
    frame.insert(frame.end(), {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
    frame.insert(frame.end(), cc.begin(), cc.end());
    return frame;
  };
  struct Case {
    const char* what;
    bool cluster_config_first;
    Bytes frame;
  };
  auto lz4_bomb = [] {
    // 1.96 MB on the wire that would decompress to 500 MB of empty files.
    const Bytes body = testing::LZ4EmptyEntries(500000000);
    Bytes frame = {0x00, 0x04, 0x08, 0x01, 0x10, 0x01};
    const auto n = static_cast<uint32_t>(body.size());
    frame.insert(frame.end(), {uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n)});
    frame.insert(frame.end(), body.begin(), body.end());
    return frame;
  };
  const Case cases[] = {
      {"an LZ4 index of 4 MiB of empty files", true, empty_files_lz4()},
      {"a first cluster config of a million empty devices", false, empty_devices()},
      {"a 1.96 MB LZ4 index of 500 MB of empty files", true, lz4_bomb()},
  };
  // A bystander connection that keeps working throughout.
  Pair other;
  const int64_t resident_before = ResidentBytes();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    RawSetup s;
    s.side.conn->Start();
    if (tc.cluster_config_first) s.peer->Send(ClusterConfig{});
    const int64_t idle = ResidentBytes();
    const bool peak_kept = ResetPeakResident() && PeakResident() > 0;
    s.peer->SendBytes(tc.frame);
    ASSERT_TRUE(s.side.model->WaitFor([](auto& m) { return m.closed_count > 0; }));
    if (kResidentBoundsHold && peak_kept) {
      // The sender's copy of the frame is in it too.
      EXPECT_LT(PeakResident() - idle, int64_t{256} << 20);
    }
    s.side.model->With([&](auto& m) {
      EXPECT_TRUE(m.closed_err.Is(ErrDecodeBudget)) << m.closed_err.message();
      EXPECT_TRUE(m.indexes.empty());
      EXPECT_EQ(m.configs.size(), tc.cluster_config_first ? 1u : 0u);
    });
    auto data = other.a.conn->Request("default", "f", 7, 100, {}, false);
    ASSERT_TRUE(data.has_value()) << data.error().message();
    EXPECT_EQ(*data, Bytes(100, 7));
  }
  if (kResidentBoundsHold) {
    EXPECT_LT(ResidentBytes() - resident_before, int64_t{100} << 20);
  }
}

TEST(Connection, AllocationFailureOnAConnectionThreadEndsThatConnection) {
  // The receiver's call runs on the reader: running out of memory there closes this
  // connection, and the process and the other connections carry on.
  class ThrowingModel final : public Model {
   public:
    void Closed(Connection&, Error err) override {
      std::lock_guard lock(mu);
      closed = std::move(err);
      done = true;
      cv.notify_all();
    }
    void ClusterConfig(DeviceID, ::qm::protocol::ClusterConfig) override {}
    void DownloadProgress(DeviceID, std::string, std::vector<FileDownloadProgressUpdate>) override {}
    void Index(DeviceID, std::string, std::vector<FileInfo>) override { throw std::bad_alloc(); }
    void IndexUpdate(DeviceID, std::string, std::vector<FileInfo>) override {}
    Error Request(DeviceID, std::string, std::string, int64_t, std::span<const uint8_t>, bool,
                  std::span<uint8_t>) override {
      throw std::bad_alloc();
    }
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    Error closed;
  };
  for (bool on_request : {false, true}) {
    SCOPED_TRACE(on_request ? "request handler" : "reader");
    auto streams = SocketPair();
    ASSERT_TRUE(streams.has_value());
    std::shared_ptr<Stream> mine = std::move(streams->first);
    RawPeer peer(std::move(streams->second));
    auto model = std::make_shared<ThrowingModel>();
    auto conn = NewConnection(TestID(3), std::make_shared<StreamReader>(mine),
                              std::make_shared<StreamWriter>(mine), model, "t", CompressNever);
    conn->Start();
    peer.Send(ClusterConfig{});
    if (on_request) {
      peer.Send(Request{.ID = 1, .Name = "x", .Size = 10});
    } else {
      peer.Send(Index{.Folder = "f"});
    }
    {
      std::unique_lock lock(model->mu);
      ASSERT_TRUE(model->cv.wait_for(lock, 10s, [&] { return model->done; }));
      EXPECT_EQ(model->closed.message(), "out of memory on the connection");
    }
    (void)mine->Close();  // closing is the point here
    (void)peer.stream->Close();
    conn->Wait();
  }
  Pair p;
  EXPECT_TRUE(p.a.conn->Request("default", "f", 1, 1, {}, false).has_value());
}

TEST(Connection, RequestFloodDisconnectsTheFlooder) {
  // A peer that sends requests and never reads the responses: its connection ends with
  // "too many outstanding requests" once the waiting requests reach their count or byte
  // limit, memory stays bounded, and a second connection keeps being served.
  struct Case {
    const char* what;
    int32_t size;
  };
  const Case cases[] = {
      {"block-sized requests hit the count", kBlockSize},
      {"the largest requests hit the bytes", kMaxRequestSize},
      // Refused at once, so their answers hold no data: only their count bounds them.
      {"refused requests hit the count", -1},
  };
  Pair other;
  const int64_t resident_before = ResidentBytes();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    RawSetup s;
    s.side.conn->Start();
    s.peer->Send(ClusterConfig{});
    // Our writer stops once the socket buffers are full; requests then pile up.
    std::atomic<bool> stop{false};
    std::jthread flooder([&] {
      Bytes frame;
      for (int32_t id = 0; !stop.load(); id++) {
        Request r{.ID = id, .Folder = "f", .Name = "n", .Size = tc.size};
        FrameBuffer fb;
        ASSERT_FALSE(appendFrame(fb, Message(r), CompressNever));
        if (s.peer->stream->Write(fb.span())) return;  // disconnected
      }
    });
    ASSERT_TRUE(s.side.model->WaitFor([](auto& m) { return m.closed_count > 0; }));
    EXPECT_EQ(s.side.model->With([](auto& m) { return m.closed_err.message(); }),
              "too many outstanding requests");
    if (kResidentBoundsHold) {
      EXPECT_LT(ResidentBytes() - resident_before, int64_t{150} << 20);
    }
    stop = true;
    (void)s.peer->stream->Close();  // ends the flooder's blocked write
    flooder.join();
    auto data = other.a.conn->Request("default", "f", 2, kBlockSize, {}, false);
    ASSERT_TRUE(data.has_value()) << data.error().message();
    EXPECT_EQ(data->size(), size_t{kBlockSize});
  }
}

TEST(Connection, HeldResponseBytesAreBounded) {
  // Handlers wait for room before they ask the receiver for data: with the peer not reading,
  // only 64 MiB of 16 MiB responses are read and held, and the rest follow as the peer reads.
  std::atomic<int> calls{0};
  RawSetup s;
  s.side.model->on_request = [&](const std::string&, int64_t, std::span<uint8_t>) {
    calls++;
    return Error();
  };
  s.side.conn->Start();
  s.peer->Send(ClusterConfig{});
  constexpr int kRequests = 12;
  for (int32_t id = 0; id < kRequests; id++) {
    s.peer->Send(Request{.ID = id, .Folder = "f", .Name = "n", .Size = kMaxRequestSize});
  }
  const int room = static_cast<int>(kMaxHeldResponseBytes / kMaxRequestSize);
  ASSERT_TRUE(Eventually([&] { return calls.load() == room; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(calls.load(), room) << "no handler reads data beyond the room";
  for (int i = 0; i < kRequests; i++) {
    auto m = s.peer->Next();
    ASSERT_TRUE(m.has_value()) << m.error().message();
    ASSERT_TRUE(std::holds_alternative<Response>(*m));
    EXPECT_EQ(std::get<Response>(*m).Data.size(), size_t{kMaxRequestSize});
  }
  EXPECT_EQ(calls.load(), kRequests);
}

TEST(Connection, ResponseWithDataAndErrorPassesBoth) {
  RawSetup s;
  s.side.conn->Start();
  s.peer->Send(ClusterConfig{});
  std::jthread answer([&] {
    for (;;) {
      auto m = s.peer->Next();
      if (!m) return;
      if (auto* req = std::get_if<Request>(&*m)) {
        s.peer->Send(Response{.ID = req->ID, .Data = {'a', 'b'}, .Code = ErrorCodeNoSuchFile});
        return;
      }
    }
  });
  auto got = s.side.conn->Request("f", "n", 0, 2, {}, false);
  EXPECT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().Is(ErrNoSuchFile)) << got.error().message();
  EXPECT_EQ(got.Data, (Bytes{'a', 'b'}));
}

// Many requesters wait while their responses arrive together in one write, out of order,
// longer or shorter than asked for, with other frames between them: each requester gets
// exactly its own response, however the reader's reads and the wake-ups fall.
TEST(Connection, BurstOfResponsesReachesEveryWaitingRequester) {
  RawSetup s;
  s.side.conn->Start();
  s.peer->Send(ClusterConfig{});
  ASSERT_TRUE(s.side.model->WaitFor([](auto& m) { return m.configs.size() == 1; }));
  const int sizes[] = {100, 5000, 131072, 70000, 4096, 20000, 131072, 9000, 65536, 300, 131072, 50000};
  constexpr int kRequesters = std::size(sizes);
  auto answer_len = [&](int i) {
    const size_t n = static_cast<size_t>(sizes[i]);
    return i % 3 == 0 ? n : i % 3 == 1 ? n + 777 : n / 2;
  };
  auto answer = [&](int round, int i) {
    Bytes b(answer_len(i));
    for (size_t k = 0; k < b.size(); k++) b[k] = uint8_t(round * 31 + i * 7 + k);
    return b;
  };
  for (int round = 0; round < 4; round++) {
    SCOPED_TRACE(round);
    std::vector<RequestResult> got(kRequesters);
    std::vector<std::jthread> requesters;
    for (int i = 0; i < kRequesters; i++) {
      requesters.emplace_back(
          [&, i] { got[i] = s.side.conn->Request("f", "n", i, sizes[i], {}, false); });
    }
    std::vector<int32_t> ids(kRequesters);
    for (int n = 0; n < kRequesters; n++) {
      auto m = s.peer->Next();
      ASSERT_TRUE(m.has_value()) << m.error().message();
      const auto& req = std::get<Request>(*m);
      ids[req.Offset] = req.ID;
    }
    Bytes burst;
    for (int i = kRequesters - 1; i >= 0; i--) {
      Bytes frame = FrameBytes(Response{.ID = ids[i], .Data = answer(round, i)});
      burst.insert(burst.end(), frame.begin(), frame.end());
      Bytes between = i % 2 ? FrameBytes(Ping{}) : Bytes{0x00, 0x02, 0x08, 0x63, 0, 0, 0, 0};
      burst.insert(burst.end(), between.begin(), between.end());
    }
    s.peer->SendBytes(burst);
    requesters.clear();
    for (int i = 0; i < kRequesters; i++) {
      ASSERT_TRUE(got[i].has_value()) << i << ": " << got[i].error().message();
      EXPECT_TRUE(*got[i] == answer(round, i)) << i;
    }
  }
  EXPECT_FALSE(s.side.conn->Closed());
}

// With the peer not reading, the handler that writes blocks and the others wait for it; the
// requests behind them queue up. Once the peer reads, every request is answered once.
TEST(Connection, RequestsQueuedBehindABlockedWriterAreAllServed) {
  RawSetup s;
  s.side.model->on_request = [&](const std::string&, int64_t offset, std::span<uint8_t> buf) {
    std::memset(buf.data(), static_cast<int>(offset), buf.size());
    return Error();
  };
  s.side.conn->Start();
  s.peer->Send(ClusterConfig{});
  constexpr int kRequests = 100;
  constexpr int kSize = 256 << 10;
  for (int i = 0; i < kRequests; i++) {
    s.peer->Send(Request{.ID = i, .Folder = "f", .Name = "n", .Offset = i, .Size = kSize});
  }
  ASSERT_TRUE(s.side.model->WaitFor([](auto& m) { return m.requests.size() >= 2; }));
  std::this_thread::sleep_for(100ms);  // let the writer block and the handlers pile up
  // A request left behind would show as a read that never completes.
  s.peer->stream->SetReadDeadline(std::chrono::steady_clock::now() + 30s);
  std::set<int32_t> answered;
  while (answered.size() < size_t{kRequests}) {
    auto m = s.peer->Next();
    ASSERT_TRUE(m.has_value()) << answered.size() << " answered: " << m.error().message();
    if (auto* resp = std::get_if<Response>(&*m)) {
      EXPECT_EQ(resp->Data, Bytes(kSize, uint8_t(resp->ID)));
      EXPECT_TRUE(answered.insert(resp->ID).second) << "one response per request";
    }
  }
  EXPECT_EQ(s.side.model->With([](auto& m) { return m.requests.size(); }), size_t{kRequests});
  // With every handler at rest again, a new request still wakes one.
  s.peer->Send(Request{.ID = 1000, .Folder = "f", .Name = "n", .Offset = 9, .Size = 10});
  auto m = s.peer->Next();
  ASSERT_TRUE(m.has_value()) << m.error().message();
  ASSERT_TRUE(std::holds_alternative<Response>(*m));
  EXPECT_EQ(std::get<Response>(*m).Data, Bytes(10, 9));
}

TEST(Connection, OwnerWaitsForEveryThreadOfManyDroppedConnections) {
  // A thousand connections dropped in the middle of traffic: once each is waited for (or
  // dropped), none of its threads is left, and nothing waits on a time-out.
  const size_t threads_before = ThreadsAtRest();
  const auto start = std::chrono::steady_clock::now();
  constexpr int kWaves = 50, kPairsPerWave = 10;
  for (int wave = 0; wave < kWaves; wave++) {
    std::vector<std::unique_ptr<Pair>> pairs;
    for (int i = 0; i < kPairsPerWave; i++) pairs.push_back(std::make_unique<Pair>());
    std::vector<std::jthread> traffic;
    for (auto& p : pairs) {
      traffic.emplace_back([&p = *p] {
        for (int i = 0; i < 1000; i++) {
          if (!p.a.conn->Request("default", "f", i, 1000, {}, false)) return;
        }
      });
      traffic.emplace_back([&p = *p] {
        for (int i = 0; i < 1000; i++) {
          if (p.b.conn->Index("default", {FileInfo{.Name = "x"}})) return;
        }
      });
    }
    std::this_thread::sleep_for(1ms);
    for (size_t i = 0; i < pairs.size(); i++) {
      // Half are waited for explicitly, half only dropped.
      (void)pairs[i]->a.stream->Close();  // closing is the point here
      (void)pairs[i]->b.stream->Close();
      if (i % 2 == 0) {
        pairs[i]->a.conn->Wait();
        pairs[i]->b.conn->Wait();
      }
    }
    traffic.clear();
    pairs.clear();
    ASSERT_EQ(ThreadCount(), threads_before) << "wave " << wave;
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
}

TEST(Connection, ReceivedNamesAreCheckedAtTheEdge) {
  RawSetup s;
  s.side.conn->Start();
  s.peer->Send(ClusterConfig{});
  const std::vector<std::string> hostile = {
      "",    ".",   "..",   "/",  "/etc/passwd",          "a/../../x", "../x", "a/..",
      "a/.", "./a", "a//b", "a/", std::string("a\0b", 3),
  };
  const std::vector<std::string> fine = {"a", "a/b", "..a", "a..b/c..", "a\\..\\b", ".hidden"};
  std::vector<FileInfo> files;
  for (size_t i = 0; i < std::max(hostile.size(), fine.size()); i++) {
    if (i < hostile.size()) files.push_back(FileInfo{.Name = hostile[i]});
    if (i < fine.size()) files.push_back(FileInfo{.Name = fine[i]});
  }
  s.peer->Send(Index{.Folder = "f", .Files = files});
  s.peer->Send(
      IndexUpdate{.Folder = "f", .Files = {FileInfo{.Name = "/abs"}, FileInfo{.Name = ".."}}});
  ASSERT_TRUE(s.side.model->WaitFor([](auto& m) { return m.updates.size() == 1; }));
  s.side.model->With([&](auto& m) {
    std::vector<std::string> got;
    for (const auto& f : m.indexes[0].files) got.push_back(f.Name);
    EXPECT_EQ(got, fine) << "the safe names, in their order";
    EXPECT_TRUE(m.updates[0].files.empty()) << "an update of only bad names arrives empty";
  });

  // Requests for unsafe names are refused without asking the receiver.
  for (size_t i = 0; i < hostile.size(); i++) {
    s.peer->Send(Request{.ID = int32_t(i), .Folder = "f", .Name = hostile[i], .Size = 4});
  }
  s.peer->Send(Request{.ID = 1000, .Folder = "f", .Name = "a/b", .Size = 4});
  std::set<int32_t> seen;
  while (seen.size() < hostile.size() + 1) {
    auto m = s.peer->Next();
    ASSERT_TRUE(m.has_value());
    auto& resp = std::get<Response>(*m);
    seen.insert(resp.ID);
    if (resp.ID == 1000) {
      EXPECT_EQ(resp.Code, ErrorCodeNoError);
    } else {
      EXPECT_EQ(resp.Code, ErrorCodeInvalidFile) << Quote(hostile[resp.ID]);
      EXPECT_TRUE(resp.Data.empty());
    }
  }
  s.side.model->With([](auto& m) {
    ASSERT_EQ(m.requests.size(), 1u);
    EXPECT_EQ(m.requests[0].name, "a/b");
  });
}

TEST(Connection, NameFormsOnTheWire) {
  const std::string decomposed = "cafe\xcc\x81/menu";  // e + combining acute accent
  const std::string composed = "caf\xc3\xa9/menu";
  Pair p;
  std::vector<FileInfo> mine = {FileInfo{.Name = decomposed}};
  ASSERT_FALSE(p.a.conn->Index("default", mine));
  EXPECT_EQ(mine[0].Name, decomposed) << "the caller's records keep their names";
  ASSERT_TRUE(p.b.model->WaitFor([](auto& m) { return m.indexes.size() == 1; }));
  EXPECT_EQ(p.b.model->With([](auto& m) { return m.indexes[0].files[0].Name; }), composed);

  ASSERT_TRUE(p.a.conn->Request("default", decomposed, 0, 1, {}, false).has_value());
  EXPECT_EQ(p.b.model->With([](auto& m) { return m.requests[0].name; }), composed);

  p.a.conn->DownloadProgress("default", {FileDownloadProgressUpdate{.Name = decomposed}});
  ASSERT_TRUE(p.b.model->WaitFor([](auto& m) { return m.progress.size() == 1; }));
  EXPECT_EQ(p.b.model->With([](auto& m) { return m.progress[0].second[0].Name; }), decomposed)
      << "download progress names are sent as they are";

  // Received names are not normalised.
  RawSetup s;
  s.side.conn->Start();
  s.peer->Send(ClusterConfig{});
  s.peer->Send(Index{.Folder = "f", .Files = {FileInfo{.Name = decomposed}}});
  ASSERT_TRUE(s.side.model->WaitFor([](auto& m) { return m.indexes.size() == 1; }));
  EXPECT_EQ(s.side.model->With([](auto& m) { return m.indexes[0].files[0].Name; }), decomposed);
}

// The decode memory is one for every connection it is given to: what one connection holds of
// it while it reads a large body, another cannot have, and that one's message fails (and ends
// only that connection); once the first message is decoded, all of it is free again.
TEST(Connection, ConnectionsShareTheDecodeMemory) {
  internal::DecodeMemory shared(8 << 20);
  auto big_index = [](int files) {
    Index idx{.Folder = "f"};
    for (int i = 0; i < files; i++) {
      idx.Files.push_back(FileInfo{.Name = std::to_string(i) + std::string(1000, 'n')});
    }
    return FrameBytes(idx);
  };
  struct Conn {
    Side side;
    std::unique_ptr<RawPeer> peer;
  };
  auto make = [&](DeviceID id) {
    auto streams = SocketPair();
    EXPECT_TRUE(streams.has_value());
    Conn c;
    c.side.stream = std::move(streams->first);
    c.side.model = std::make_shared<RecordingModel>();
    c.side.model->expected_device = id;
    c.side.conn = NewConnection(id, std::make_shared<StreamReader>(c.side.stream),
                                std::make_shared<StreamWriter>(c.side.stream), c.side.model, "test",
                                CompressNever,
                                ConnectionOptions{.clock = &SystemClock(),
                                                  .buffers = nullptr,
                                                  .traffic = nullptr,
                                                  .write_timeout = kWriteTimeout,
                                                  .decode_memory = &shared});
    c.peer = std::make_unique<RawPeer>(std::move(streams->second));
    c.side.conn->Start();
    c.peer->Send(ClusterConfig{});
    EXPECT_TRUE(c.side.model->WaitFor([](auto& m) { return m.configs.size() == 1; }));
    return c;
  };
  Conn x = make(TestID(3)), y = make(TestID(4));
  Teardown teardown;
  teardown.Add(x.side);
  teardown.Add(y.side);

  const Bytes six = big_index(6000);  // about 6 MB
  const size_t part = 3 << 20;
  x.peer->SendBytes(Bytes(six.begin(), six.begin() + part));
  ASSERT_TRUE(Eventually([&] { return shared.InUse() >= (4 << 20); })) << shared.InUse();

  {
    // Fits alone, not beside x's body. y stops reading part way, so the rest is written on a
    // thread of its own, which y's close of its stream (as its owner does) ends.
    const Bytes five = big_index(5000);
    std::jthread send([&] { (void)y.peer->stream->Write(five); });
    ASSERT_TRUE(y.side.model->WaitFor([](auto& m) { return m.closed_count == 1; }));
    y.side.model->With([](auto& m) {
      EXPECT_TRUE(m.closed_err.Is(ErrDecodeBudget)) << m.closed_err.message();
      EXPECT_TRUE(m.indexes.empty());
    });
    (void)y.side.stream->Close();  // closing is the point here
  }

  x.peer->SendBytes(Bytes(six.begin() + part, six.end()));
  ASSERT_TRUE(x.side.model->WaitFor([](auto& m) { return m.indexes.size() == 1; }));
  EXPECT_EQ(x.side.model->With([](auto& m) { return m.indexes[0].files.size(); }), 6000u);
  EXPECT_FALSE(x.side.conn->Closed());
  EXPECT_TRUE(Eventually([&] { return shared.InUse() == 0; })) << shared.InUse();
  (void)x.peer->stream->Close();  // closing is the point here
  (void)y.peer->stream->Close();
}

// What is sent before Start goes out once the connection runs, the cluster configuration first.
// It only queues (its sender may hold locks that a peer who does not read must not hold up):
// even one larger than the socket's buffers leaves both its sender and Start free at once,
// since the connection's own thread writes it. Index waits for its write as always.
TEST(Connection, MessagesSentBeforeStartGoOutOnceStarted) {
  auto streams = SocketPair();
  ASSERT_TRUE(streams.has_value());
  Side a = MakeSide(std::move(streams->first), TestID(2), CompressNever, SystemClock());
  RawPeer peer(std::move(streams->second));
  Teardown teardown;
  teardown.Add(a);
  ClusterConfig large;
  for (int i = 0; i < 64; i++) {
    large.Folders.push_back(
        Folder{.ID = "f" + std::to_string(i), .Label = std::string(65536, 'l')});
  }
  a.conn->ClusterConfig(large);  // returns: nothing runs yet
  std::atomic<bool> returned{false};
  std::jthread sender([&] {
    EXPECT_FALSE(a.conn->Index("x", {}));
    returned = true;
  });
  std::this_thread::sleep_for(20ms);  // gives a wrong implementation the chance to return
  EXPECT_FALSE(returned);
  a.conn->Start();  // returns although the peer reads nothing yet
  auto m = peer.Next();
  ASSERT_TRUE(m.has_value());
  ASSERT_EQ(m->index(), size_t{messageTypeClusterConfig});
  EXPECT_EQ(std::get<ClusterConfig>(*m).Folders.size(), 64u);
  m = peer.Next();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(std::get<Index>(*m).Folder, "x");
  sender.join();
  EXPECT_TRUE(returned);
  (void)peer.stream->Close();  // closing is the point here
}

// A peer that takes none of our data for the write time-out is dropped with ErrWriteTimeout
// (and its owner's close of the stream then ends the stuck write); one that reads slowly but
// steadily is not, however long the whole message takes.
TEST(Connection, AWriteThatPassesNothingOnForTheTimeOutCloses) {
  // An index far larger than the socket's buffers, sent uncompressed.
  std::vector<FileInfo> files(4096);
  for (size_t i = 0; i < files.size(); i++) {
    files[i].Name = std::to_string(i) + std::string(1000, 'n');
  }
  constexpr size_t kIndexBytes = 4096 * 1000;
  struct Case {
    const char* what;
    bool peer_reads;
  } cases[] = {{"the peer stopped reading", false}, {"the peer reads slowly", true}};
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.what);
    auto streams = SocketPair();
    ASSERT_TRUE(streams.has_value());
    Side a;
    a.stream = std::move(streams->first);
    a.model = std::make_shared<RecordingModel>();
    a.model->expected_device = TestID(9);
    a.conn = NewConnection(TestID(9), std::make_shared<StreamReader>(a.stream),
                           std::make_shared<StreamWriter>(a.stream), a.model, "test", CompressNever,
                           ConnectionOptions{.clock = &SystemClock(),
                                             .buffers = nullptr,
                                             .traffic = nullptr,
                                             .write_timeout = 1s,
                                             .decode_memory = nullptr});
    RawPeer peer(std::move(streams->second));
    Teardown teardown;
    teardown.Add(a);
    a.conn->Start();
    peer.Send(ClusterConfig{});
    ASSERT_TRUE(a.model->WaitFor([](auto& m) { return m.configs.size() == 1; }));
    std::jthread sender([&] { (void)a.conn->Index("f", files); });
    if (tc.peer_reads) {
      // 64 KiB every 20 ms: a 256 KiB piece passes about every 80 ms, the whole index takes
      // over a second.
      size_t got = 0;
      Bytes buf(64 << 10);
      const auto t0 = std::chrono::steady_clock::now();
      while (got < kIndexBytes) {
        auto n = peer.stream->Read(buf);
        ASSERT_TRUE(n.has_value()) << n.error().message();
        got += *n;
        std::this_thread::sleep_for(20ms);
      }
      EXPECT_GT(std::chrono::steady_clock::now() - t0, 1s);
      sender.join();
      EXPECT_FALSE(a.conn->Closed());
      EXPECT_EQ(a.model->With([](auto& m) { return m.closed_count; }), 0);
    } else {
      ASSERT_TRUE(a.model->WaitFor([](auto& m) { return m.closed_count == 1; }));
      a.model->With([](auto& m) {
        EXPECT_TRUE(m.closed_err.SameAs(ErrWriteTimeout)) << m.closed_err.message();
      });
      (void)a.stream->Close();  // as the owner does on Closed: ends the write
      sender.join();
    }
  }
}

}  // namespace
}  // namespace qm::protocol
