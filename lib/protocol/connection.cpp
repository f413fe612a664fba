#include "protocol/connection.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>

#include "protocol/nativenames.h"
#include "util/chan.h"
#include "util/format.h"
#include "util/panic.h"

namespace qm::protocol {

using detail::l;

Error lookupError(ErrorCode code) {
  switch (code) {
    case ErrorCodeNoError:
      return ErrNoError;
    case ErrorCodeNoSuchFile:
      return ErrNoSuchFile;
    case ErrorCodeInvalidFile:
      return ErrInvalid;
    case ErrorCodeGeneric:
    default:
      return ErrGeneric;
  }
}

ErrorCode lookupCode(const Error& err) {
  if (!err) return ErrorCodeNoError;
  if (err.Is(ErrNoSuchFile)) return ErrorCodeNoSuchFile;
  if (err.Is(ErrInvalid)) return ErrorCodeInvalidFile;
  return ErrorCodeGeneric;
}

std::vector<FileInfo> filterIndexMessageFiles(std::vector<FileInfo> files) {
  auto invalid = [](const std::string& name) {
    return name.empty() || name == "." || name == ".." || name == "/" || unsafeReceivedName(name);
  };
  size_t i = 0;
  while (i < files.size() && !invalid(files[i].Name)) i++;
  if (i == files.size()) return files;  // the common case: nothing moves
  std::vector<FileInfo> kept;
  kept.reserve(files.size() - 1);
  for (size_t j = 0; j < files.size(); j++) {
    if (invalid(files[j].Name)) {
      l().Infof("Dropping invalid filename %q from incoming index", files[j].Name);
      continue;
    }
    kept.push_back(std::move(files[j]));
  }
  return kept;
}

namespace {

// The writer's answer to a handover with a completion signal: the response's data buffer,
// handed back once it has been encoded into the frame.
using Completion = Chan<std::vector<uint8_t>>;

struct asyncMessage {
  Message msg;
  std::optional<Completion> done;
};

// Reads the stream in large pieces, so that the small parts of a frame (its lengths and
// header) cost no system call of their own; large reads bypass the buffer.
class bufferedReader final : public Reader {
 public:
  explicit bufferedReader(Reader& r) : r_(r), buf_(kSize) {}
  Result<size_t> Read(std::span<uint8_t> out) override {
    if (out.empty()) return 0;
    if (pos_ == end_) {
      if (out.size() >= buf_.size()) return r_.Read(out);
      auto n = r_.Read(buf_);
      if (!n) return n;
      pos_ = 0;
      end_ = *n;
    }
    size_t n = std::min(out.size(), end_ - pos_);
    std::memcpy(out.data(), buf_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  static constexpr size_t kSize = 64 << 10;
  Reader& r_;
  std::vector<uint8_t> buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
};

struct asyncResult {
  Result<std::vector<uint8_t>> val;
};

class rawConnection final : public Connection, public std::enable_shared_from_this<rawConnection> {
 public:
  rawConnection(DeviceID id, std::string name, std::shared_ptr<Model> receiver,
                std::shared_ptr<Reader> reader, std::shared_ptr<Writer> writer,
                Compression compression, Clock& clock)
      : id_(id),
        name_(std::move(name)),
        receiver_(std::make_shared<nativeModel>(std::move(receiver))),
        cr_(std::move(reader), clock),
        cw_(std::move(writer), clock),
        compression_(compression),
        clock_(clock) {}

  ~rawConnection() override {
    // The last reference may be dropped by one of our own threads as it ends; it cannot join
    // itself, and is past its last use of this object.
    auto reap = [](std::jthread& t) {
      if (!t.joinable()) return;
      if (t.get_id() == std::this_thread::get_id()) {
        t.detach();
      } else {
        t.join();
      }
    };
    reap(reader_);
    reap(writer_);
    reap(ping_sender_);
    reap(ping_receiver_);
    for (auto& t : workers_) reap(t);
  }

  bool Closed() const override { return closed_flag_.load(std::memory_order_acquire); }

  void ClusterConfig(::qm::protocol::ClusterConfig config) override {
    send(Message(std::move(config)), std::nullopt);
  }

  void DownloadProgress(std::string folder,
                        std::vector<FileDownloadProgressUpdate> updates) override {
    send(Message(::qm::protocol::DownloadProgress{std::move(folder), std::move(updates)}),
         std::nullopt);
  }

  DeviceID ID() const override { return id_; }

  Error Index(std::string folder, std::vector<FileInfo> files) override {
    if (Closed()) return ErrClosed;
    std::lock_guard lock(idx_mu_);
    send(Message(::qm::protocol::Index{std::move(folder), std::move(files)}), std::nullopt);
    return Error();
  }

  Error IndexUpdate(std::string folder, std::vector<FileInfo> files) override {
    if (Closed()) return ErrClosed;
    std::lock_guard lock(idx_mu_);
    send(Message(::qm::protocol::IndexUpdate{std::move(folder), std::move(files)}), std::nullopt);
    return Error();
  }

  std::string Name() const override { return name_; }

  Result<std::vector<uint8_t>> Request(std::string folder, std::string name, int64_t offset,
                                       int size, std::vector<uint8_t> hash,
                                       bool from_temporary) override {
    int32_t id;
    {
      std::lock_guard lock(next_id_mu_);
      id = next_id_;
      next_id_ = static_cast<int32_t>(static_cast<uint32_t>(next_id_) + 1);
    }
    Chan<asyncResult> slot(1);
    {
      std::lock_guard lock(awaiting_mu_);
      // close() sets the flag before it empties awaiting under this lock, so a slot added
      // here is either released by it or never added.
      if (Closed()) return Unexpected(ErrClosed);
      if (!awaiting_.emplace(id, slot).second) Panic("id taken");
    }
    ::qm::protocol::Request req{id,   std::move(folder), std::move(name), offset,
                                size, std::move(hash),   from_temporary};
    if (!send(Message(std::move(req)), std::nullopt)) {
      std::lock_guard lock(awaiting_mu_);
      awaiting_.erase(id);
      return Unexpected(ErrClosed);
    }
    std::optional<asyncResult> res = slot.Recv();
    if (!res) return Unexpected(ErrClosed);
    return std::move(res->val);
  }

  void Start() override {
    if (started_.exchange(true)) return;
    auto self = shared_from_this();
    reader_ = std::jthread([self]() mutable {
      Error err = self->readerLoop();
      self->close(err);
      self.reset();
    });
    writer_ = std::jthread([self]() mutable {
      self->writerLoop();
      self.reset();
    });
    ping_sender_ = std::jthread([self]() mutable {
      self->pingSender();
      self.reset();
    });
    ping_receiver_ = std::jthread([self]() mutable {
      self->pingReceiver();
      self.reset();
    });
  }

  ::qm::protocol::Statistics Statistics() const override {
    return {std::chrono::system_clock::now(), cr_.Tot(), cw_.Tot()};
  }

 private:
  // Hands msg to the writer: true once the writer took it, false when the connection closed
  // first.
  bool send(Message msg, std::optional<Completion> done) {
    bool taken = false;
    Select({
        Send(outbox_, asyncMessage{std::move(msg), std::move(done)}, [&] { taken = true; }),
        Recv(closed_),
    });
    return taken;
  }

  Error readerLoop() {
    int state = 0;
    while (true) {
      if (Closed()) return ErrClosed;
      auto msg = readMessage(in_);
      if (!msg) {
        if (msg.error().SameAs(errUnknownMessage)) continue;
        return msg.error();
      }
      switch (msg->index()) {
        case messageTypeClusterConfig:
          l().Debugln("read ClusterConfig message");
          if (state != 0)
            return Errorf("protocol error: cluster config message in state %d", state);
          receiver_->ClusterConfig(id_, std::get<::qm::protocol::ClusterConfig>(std::move(*msg)));
          state = 1;
          break;
        case messageTypeIndex: {
          l().Debugln("read Index message");
          if (state != 1) return Errorf("protocol error: index message in state %d", state);
          auto& m = std::get<::qm::protocol::Index>(*msg);
          l().Debugf("Index(%v, %q, %d file)", id_, m.Folder, m.Files.size());
          receiver_->Index(id_, std::move(m.Folder), filterIndexMessageFiles(std::move(m.Files)));
          break;
        }
        case messageTypeIndexUpdate: {
          l().Debugln("read IndexUpdate message");
          if (state != 1) {
            return Errorf("protocol error: index update message in state %d", state);
          }
          auto& m = std::get<::qm::protocol::IndexUpdate>(*msg);
          l().Debugf("queueing IndexUpdate(%v, %q, %d files)", id_, m.Folder, m.Files.size());
          receiver_->IndexUpdate(id_, std::move(m.Folder),
                                 filterIndexMessageFiles(std::move(m.Files)));
          break;
        }
        case messageTypeRequest:
          l().Debugln("read Request message");
          if (state != 1) return Errorf("protocol error: request message in state %d", state);
          enqueueRequest(std::get<::qm::protocol::Request>(std::move(*msg)));
          break;
        case messageTypeResponse:
          l().Debugln("read Response message");
          if (state != 1) return Errorf("protocol error: response message in state %d", state);
          handleResponse(std::get<::qm::protocol::Response>(std::move(*msg)));
          break;
        case messageTypeDownloadProgress: {
          l().Debugln("read DownloadProgress message");
          if (state != 1) {
            return Errorf("protocol error: download progress message in state %d", state);
          }
          auto& m = std::get<::qm::protocol::DownloadProgress>(*msg);
          receiver_->DownloadProgress(id_, std::move(m.Folder), std::move(m.Updates));
          break;
        }
        case messageTypePing:
          l().Debugln("read Ping message");
          if (state != 1) return Errorf("protocol error: ping message in state %d", state);
          break;  // the read itself was the sign of life
        case messageTypeClose:
          l().Debugln("read Close message");
          return Error(std::get<::qm::protocol::Close>(*msg).Reason);
      }
    }
  }

  void handleResponse(::qm::protocol::Response resp) {
    std::lock_guard lock(awaiting_mu_);
    auto it = awaiting_.find(resp.ID);
    if (it == awaiting_.end()) return;
    Error err = lookupError(resp.Code);
    asyncResult res{err ? Result<std::vector<uint8_t>>(Unexpected(err))
                        : Result<std::vector<uint8_t>>(std::move(resp.Data))};
    it->second.TrySend(std::move(res));  // room for exactly this one result
    it->second.Close();
    awaiting_.erase(it);
  }

  // Incoming requests run on at most kMaxRequestHandlers workers; the rest wait here in
  // arrival order, so the reader never blocks on a slow receiver.
  void enqueueRequest(::qm::protocol::Request req) {
    std::lock_guard lock(req_mu_);
    if (req_closed_) return;
    req_queue_.push_back(std::move(req));
    if (req_queue_.size() > static_cast<size_t>(idle_workers_) &&
        workers_.size() < static_cast<size_t>(kMaxRequestHandlers)) {
      workers_.emplace_back([self = shared_from_this()]() mutable {
        self->requestWorker();
        self.reset();
      });
    } else {
      req_cv_.notify_one();
    }
  }

  void requestWorker() {
    while (true) {
      std::unique_lock lock(req_mu_);
      idle_workers_++;
      req_cv_.wait(lock, [&] { return req_closed_ || !req_queue_.empty(); });
      idle_workers_--;
      if (req_closed_) return;
      ::qm::protocol::Request req = std::move(req_queue_.front());
      req_queue_.pop_front();
      lock.unlock();
      handleRequest(std::move(req));
    }
  }

  void handleRequest(::qm::protocol::Request req) {
    const int32_t n = req.Size;
    ::qm::protocol::Response resp{req.ID, {}, ErrorCodeNoError};
    std::optional<Completion> done;
    if (n < 0 || n > kMaxRequestSize) {
      // Neither a crash nor an allocation of the peer's choosing.
      l().Debugf("%v: refusing request for %d bytes", id_, n);
      resp.Code = ErrorCodeInvalidFile;
    } else {
      const bool pooled = n <= kBlockSize;
      std::vector<uint8_t> buf = pooled ? getRequestBuffer() : std::vector<uint8_t>();
      buf.resize(static_cast<size_t>(n));
      Error err = receiver_->Request(id_, std::move(req.Folder), std::move(req.Name), req.Offset,
                                     req.Hash, req.FromTemporary, buf);
      resp.Code = lookupCode(err);
      if (!err) {
        resp.Data = std::move(buf);
        if (pooled) done.emplace(1);
      } else if (pooled) {
        putRequestBuffer(std::move(buf));
      }
    }
    std::optional<Completion> wait = done;
    if (send(Message(std::move(resp)), std::move(done)) && wait) {
      // The writer hands the buffer back as soon as it has encoded the response.
      if (auto buf = wait->Recv()) putRequestBuffer(std::move(*buf));
    }
  }

  std::vector<uint8_t> getRequestBuffer() {
    std::lock_guard lock(pool_mu_);
    if (pool_.empty()) {
      std::vector<uint8_t> buf;
      buf.reserve(kBlockSize);
      return buf;
    }
    std::vector<uint8_t> buf = std::move(pool_.back());
    pool_.pop_back();
    return buf;
  }

  void putRequestBuffer(std::vector<uint8_t> buf) {
    if (buf.capacity() < static_cast<size_t>(kBlockSize)) return;
    std::lock_guard lock(pool_mu_);
    if (pool_.size() < static_cast<size_t>(kMaxRequestHandlers)) pool_.push_back(std::move(buf));
  }

  void writerLoop() {
    while (true) {
      std::optional<asyncMessage> am;
      bool stop = false;
      Select({
          Recv(outbox_, [&](std::optional<asyncMessage> m) { am = std::move(m); }),
          Recv(closed_, [&](auto) { stop = true; }),
      });
      if (stop || !am) return;
      auto encoded = [&] {
        if (!am->done) return;
        std::vector<uint8_t> data;
        if (auto* resp = std::get_if<::qm::protocol::Response>(&am->msg)) {
          data = std::move(resp->Data);
        }
        am->done->TrySend(std::move(data));
      };
      if (Error err = writeMessage(cw_, am->msg, compression_, encoded)) {
        close(err);
        return;
      }
    }
  }

  void pingSender() {
    Timer timer(kPingSendInterval, clock_);
    while (true) {
      bool stop = false;
      Select({Recv(timer.C()), Recv(closed_, [&](auto) { stop = true; })});
      if (stop) return;
      Clock::Duration d = cw_.SinceLast();
      if (d < kPingSendInterval) {
        l().Debugln(id_, "ping skipped after wr", d);
      } else {
        l().Debugln(id_, "ping -> after", d);
        send(Message(Ping{}), std::nullopt);
      }
      timer.Reset(kPingSendInterval);
    }
  }

  void pingReceiver() {
    Timer timer(kPingReceiveInterval, clock_);
    while (true) {
      bool stop = false;
      Select({Recv(timer.C()), Recv(closed_, [&](auto) { stop = true; })});
      if (stop) return;
      Clock::Duration d = cr_.SinceLast();
      if (d > kReceiveTimeout) {
        l().Debugln(id_, "ping timeout", d);
        close(ErrTimeout);
      }
      l().Debugln(id_, "last read within", d);
      timer.Reset(kPingReceiveInterval);
    }
  }

  void close(const Error& err) {
    std::call_once(once_, [&] {
      // The error may carry a peer's text (a Close reason): quoted, it cannot forge lines.
      l().Debugf("%v close due to %q", id_, err.message());
      closed_flag_.store(true, std::memory_order_release);
      closed_.Close();
      {
        std::lock_guard lock(awaiting_mu_);
        for (auto& [id, slot] : awaiting_) slot.Close();
        awaiting_.clear();
      }
      {
        std::lock_guard lock(req_mu_);
        req_closed_ = true;
        req_queue_.clear();
      }
      req_cv_.notify_all();
      receiver_->Closed(*this, err);
    });
  }

  const DeviceID id_;
  const std::string name_;
  const std::shared_ptr<Model> receiver_;
  countingReader cr_;
  countingWriter cw_;
  bufferedReader in_{cr_};  // the reader task's view of cr_
  std::map<int32_t, Chan<asyncResult>> awaiting_;
  std::mutex awaiting_mu_;
  std::mutex idx_mu_;
  int32_t next_id_ = 0;
  std::mutex next_id_mu_;
  Chan<asyncMessage> outbox_{0};
  Chan<std::monostate> closed_{0};
  std::atomic<bool> closed_flag_{false};
  std::once_flag once_;
  std::mutex pool_mu_;
  std::vector<std::vector<uint8_t>> pool_;
  const Compression compression_;
  Clock& clock_;

  std::atomic<bool> started_{false};
  std::mutex req_mu_;
  std::condition_variable req_cv_;
  std::deque<::qm::protocol::Request> req_queue_;
  int idle_workers_ = 0;
  bool req_closed_ = false;

  // Last: joined (in the destructor) before anything they use goes away.
  std::vector<std::jthread> workers_;
  std::jthread reader_;
  std::jthread writer_;
  std::jthread ping_sender_;
  std::jthread ping_receiver_;
};

}  // namespace

std::shared_ptr<Connection> NewConnection(DeviceID id, std::shared_ptr<Reader> reader,
                                          std::shared_ptr<Writer> writer,
                                          std::shared_ptr<Model> receiver, std::string name,
                                          Compression compression, Clock& clock) {
  auto raw =
      std::make_shared<rawConnection>(id, std::move(name), std::move(receiver), std::move(reader),
                                      std::move(writer), compression, clock);
  return std::make_shared<wireFormatConnection>(std::move(raw));
}

}  // namespace qm::protocol
