#include "protocol/connection.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <variant>

#include "protocol/internal/frames.h"
#include "protocol/nativenames.h"
#include "sync/basic_mutex.h"
#include "util/chan.h"
#include "util/format.h"
#include "util/panic.h"

namespace qm::protocol {

using internal::l;
using internal::Message;
using sync::BasicLock;
using sync::BasicMutex;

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

// Reads the stream in large pieces, so that the small parts of a frame (its lengths and
// header) cost no system call of their own. A large read goes straight into the caller's
// memory, with the buffer behind it for what follows (the next frame's head), so a large
// response's data is neither copied nor split over two calls.
class bufferedReader final : public Reader {
 public:
  explicit bufferedReader(Reader& r) : r_(r), buf_(kSize) {}
  Result<size_t> Read(std::span<uint8_t> out) override {
    if (out.empty()) return 0;
    if (pos_ == end_) {
      if (out.size() >= kDirect) {
        // Only a little room behind it: enough for the next frame's head, while the data
        // that follows such a head (the next large response) waits in the socket to be read
        // in place too instead of being copied out of the buffer.
        const std::span<uint8_t> parts[2] = {out, std::span(buf_).first(kBehindDirect)};
        auto n = r_.ReadV(parts);
        if (!n || *n <= out.size()) return n;
        pos_ = 0;
        end_ = *n - out.size();
        return out.size();
      }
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
  // Reads at least this large skip the copy through the buffer.
  static constexpr size_t kDirect = 4 << 10;
  static constexpr size_t kBehindDirect = 512;
  Reader& r_;
  std::vector<uint8_t> buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
};

// A message handed over for writing. Its sender waits until it is encoded (straight from
// here, never copied) or the connection has closed, unless it left the record to the writer.
struct outgoing {
  explicit outgoing(Message m) : msg(std::move(m)) {}
  Message msg;
  // Set once, after the flags below say why: the sender may go on. Whoever sets it first
  // marks signaled, so that it is set only once.
  OneShot ready;
  // Released in the same batch, to be set by this record's sender once it is awake: the
  // writer itself wakes only the first, so that it gets on with the write.
  outgoing* next_ready = nullptr;
  // Guarded by the connection's outbox mutex.
  bool signaled = false;
  bool finished = false;  // encoded, or dropped by the close
  bool encoded = false;
  // Nobody waits for it: its sender left it on the queue, and whoever takes it off (the
  // writer, or the close) ends it.
  bool detached = false;
  // A Response whose data buffer the writer may take: it sends the data from that buffer
  // instead of copying it, and gives the buffer back to the request pool once written.
  bool lends_data = false;
  int64_t held = 0;     // response bytes reserved for it, released once written
};

// Where the answer to one outgoing request arrives. Whoever takes the slot out of the
// connection's awaiting map (the response, or the close) fills it and sets done.
struct replySlot {
  OneShot done;
  std::optional<RequestResult> result;  // none when the connection closed
  // Room for the data, made by the requester and taken by the reader while the response's
  // data is read; under the connection's awaiting mutex once registered.
  std::vector<uint8_t> buffer;
  // Set by the reader before done: this requester, once awake, wakes the next one whose
  // response is in (see handOnWake).
  bool wakes_next = false;
};

// A request handler waiting for work: the reader hands it a request directly, or the close
// wakes it with none.
struct idleHandler {
  OneShot wake;
  std::optional<::qm::protocol::Request> req;
};

// Writes up to this many bytes of queued frames with one call before encoding more.
constexpr size_t kMaxWriteBatch = 1 << 20;
// The writer's frame buffer is kept between batches up to this size.
constexpr size_t kKeptWriteBuffer = 2 << 20;
// A sender that writes keeps writing what others queued for up to this many bytes.
constexpr size_t kMaxDrain = 16 << 20;
// Records queued without a waiting sender, at most. Past these a sender waits like any other,
// so a peer that sends requests without reading the answers fills no memory of ours.
constexpr size_t kMaxDetached = 2 * kMaxRequestHandlers;

class rawConnection final : public Connection, private internal::ResponseStorage {
 public:
  rawConnection(DeviceID id, std::string name, std::shared_ptr<Model> receiver,
                std::shared_ptr<Reader> reader, std::shared_ptr<Writer> writer,
                Compression compression, const ConnectionOptions& options)
      : id_(id),
        name_(std::move(name)),
        receiver_(std::make_shared<nativeModel>(std::move(receiver))),
        clock_(options.clock != nullptr ? *options.clock : SystemClock()),
        pool_(options.buffers != nullptr ? options.buffers : internal::sharedBuffers()),
        cr_(std::move(reader), clock_,
            options.traffic != nullptr ? *options.traffic : ProcessTraffic()),
        cw_(std::move(writer), clock_,
            options.traffic != nullptr ? *options.traffic : ProcessTraffic()),
        compression_(compression),
        write_timeout_(options.write_timeout),
        decode_memory_(options.decode_memory != nullptr ? *options.decode_memory
                                                        : internal::processDecodeMemory()) {}

  ~rawConnection() override {
    // The threads use this object: stop them and wait. A reader blocked on its stream ends
    // when the owner closes the stream, as it must before dropping the connection.
    if (started_.load()) close(ErrClosed);
    Wait();
    // What was left on the queue of a connection that never started.
    std::vector<outgoing*> left;
    {
      BasicLock lock(out_mu_);
      for (outgoing* o : out_queue_) {
        if (o->detached) left.push_back(o);
      }
      out_queue_.clear();
    }
    for (outgoing* o : left) retire(o);
  }

  bool Closed() const override { return closed_flag_.load(std::memory_order_acquire); }

  // Neither waits for a busy writer: the cluster configuration is queued before Start by an
  // owner that may hold its own locks, and progress is handed over by a thread that serves
  // every peer.
  void ClusterConfig(::qm::protocol::ClusterConfig config) override {
    post(std::make_unique<outgoing>(Message(std::move(config))));
  }

  void DownloadProgress(std::string folder,
                        std::vector<FileDownloadProgressUpdate> updates) override {
    post(std::make_unique<outgoing>(
        Message(::qm::protocol::DownloadProgress{std::move(folder), std::move(updates)})));
  }

  DeviceID ID() const override { return id_; }

  Error Index(std::string folder, std::vector<FileInfo> files) override {
    if (Closed()) return ErrClosed;
    BasicLock lock(idx_mu_);
    send(Message(::qm::protocol::Index{std::move(folder), std::move(files)}));
    return Error();
  }

  Error IndexUpdate(std::string folder, std::vector<FileInfo> files) override {
    if (Closed()) return ErrClosed;
    BasicLock lock(idx_mu_);
    send(Message(::qm::protocol::IndexUpdate{std::move(folder), std::move(files)}));
    return Error();
  }

  std::string Name() const override { return name_; }

  RequestResult Request(std::string folder, std::string name, int64_t offset, int size,
                        std::vector<uint8_t> hash, bool from_temporary) override {
    int32_t id;
    {
      BasicLock lock(next_id_mu_);
      id = next_id_;
      next_id_ = static_cast<int32_t>(static_cast<uint32_t>(next_id_) + 1);
    }
    auto slot = std::make_shared<replySlot>();
    if (size >= internal::kDirectResponseMin && size <= kMaxRequestSize) {
      // Made and cleared here rather than on the reader, which every response passes through.
      slot->buffer.resize(static_cast<size_t>(size));
    }
    {
      BasicLock lock(awaiting_mu_);
      // close() sets the flag before it empties awaiting under this lock, so a slot added
      // here is either released by it or never added.
      if (Closed()) return {{}, ErrClosed};
      if (!awaiting_.emplace(id, slot).second) Panic("id taken");
    }
    ::qm::protocol::Request req{id,   std::move(folder), std::move(name), offset,
                                size, std::move(hash),   from_temporary};
    bool sent = false;
    try {
      // Nothing to wait for but the response: a writer that is busy sends it along.
      sent = post(std::make_unique<outgoing>(Message(std::move(req))));
    } catch (...) {
      abandon(*slot, id);
      throw;
    }
    if (!sent) {
      abandon(*slot, id);
      return {{}, ErrClosed};
    }
    slot->done.Wait();
    if (slot->wakes_next) handOnWake();
    if (!slot->result) return {{}, ErrClosed};
    return std::move(*slot->result);
  }

  void Start() override {
    if (started_.exchange(true)) return;
    // A reader that meets the peer's close at once has the model wait for this connection on
    // another thread: that wait must find every thread of it, so it waits until all are made.
    BasicLock start_lock(wait_mu_);
    dispatcher_ = std::jthread([this] { close(guarded([this] { dispatcherLoop(); })); });
    reader_ = std::jthread([this] {
      Error err = guarded([this] { return readerLoop(); });
      close(err);
    });
    ping_receiver_ = std::jthread([this] { close(guarded([this] { return pingReceiver(); })); });
    // Messages sent before now were held back: the oldest waiting sender writes them, or the
    // ping sender when every sender left its message. Never the caller, which may hold locks
    // of its own that a peer who does not read would then hold for as long as it likes.
    bool leftOnly = false;
    {
      BasicLock lock(out_mu_);
      if (out_closed_ || out_queue_.empty()) {
        writing_ = false;
      } else if (!handWriting()) {
        leftOnly = true;
      }
    }
    ping_sender_ = std::jthread([this, leftOnly] {
      if (leftOnly) {
        BasicLock lock(out_mu_);
        if (out_closed_ || out_queue_.empty()) {
          writing_ = false;
        } else {
          writeQueued();
        }
      }
      close(guarded([this] { return pingSender(); }));
    });
  }

  ::qm::protocol::Statistics Statistics() const override {
    return {std::chrono::system_clock::now(), cr_.Tot(), cw_.Tot()};
  }

  void Wait() override {
    BasicLock wait_lock(wait_mu_);
    const auto self = std::this_thread::get_id();
    auto join = [&](std::jthread& t) {
      if (!t.joinable()) return;
      if (t.get_id() == self) Panic("a connection waited for on one of its own threads");
      t.join();
    };
    join(reader_);
    join(ping_sender_);
    join(ping_receiver_);
    join(dispatcher_);
    // The reader has ended, so no handler starts any more.
    std::list<std::jthread> handlers;
    {
      BasicLock lock(req_mu_);
      handlers.splice(handlers.end(), workers_);
      handlers.splice(handlers.end(), exited_);
    }
    for (auto& t : handlers) join(t);
    BasicLock lock(notifier_mu_);
    join(notifier_);
  }

 private:
  // Runs a thread's work, turning an allocation failure into an error that closes this
  // connection only. A clean end of the work closes nothing (an empty error).
  template <typename Fn>
  Error guarded(Fn fn) {
    try {
      if constexpr (std::is_void_v<decltype(fn())>) {
        fn();
        return Error();
      } else {
        return fn();
      }
    } catch (const std::bad_alloc&) {
      return Error("out of memory on the connection");
    }
  }

  // Hands msg over for writing and waits until it is encoded: true then, false when the
  // connection closed first. There is no writer thread: a sender that finds nobody writing
  // writes itself, taking along whatever queued meanwhile, and then hands the task to the
  // oldest waiting sender. A lone sender thus costs no thread switch, and concurrent senders
  // share their writes.
  bool send(Message msg) {
    outgoing out(std::move(msg));
    return send(out);
  }
  bool send(outgoing& out) EXCLUDES(out_mu_) {
    BasicLock lock(out_mu_);
    if (out_closed_) return false;
    return sendLocked(out);
  }

  // Like send, but when another sender is writing, the record is left on the queue for it and
  // the caller goes on at once: a request handler to the next request, a requester to wait
  // for its response. False when the connection had closed; a record left behind that the
  // close overtakes is dropped (a requester learns of the close from its reply slot).
  bool post(std::unique_ptr<outgoing> owned) EXCLUDES(out_mu_) {
    BasicLock lock(out_mu_);
    if (out_closed_) {
      lock.Unlock();
      retire(owned.release());
      return false;
    }
    if (writing_ && detached_ < kMaxDetached) {
      owned->detached = true;
      owned->signaled = true;  // nobody is to be woken for it
      detached_++;
      out_queue_.push_back(owned.release());
      return true;
    }
    const bool sent = sendLocked(*owned);
    lock.Unlock();
    retire(owned.release());
    return sent;
  }

  // Ends a record that nobody waits for any more, once it is off the queue: gives back the
  // response bytes it reserved unless its write did, and its data buffer to the pool.
  void retire(outgoing* o) EXCLUDES(out_mu_) {
    std::unique_ptr<outgoing> owned(o);
    if (!o->encoded && o->held > 0) releaseHeld(o->held);
    if (auto* resp = std::get_if<::qm::protocol::Response>(&o->msg)) {
      if (resp->Data.capacity() <= static_cast<size_t>(kBlockSize)) {
        putRequestBuffer(std::move(resp->Data));
      }
    }
  }

  // Queues out and waits for it to be written, or writes the queue itself. Called and
  // returning with out_mu_ held, which it gives up meanwhile.
  bool sendLocked(outgoing& out) REQUIRES(out_mu_) {
    out_queue_.push_back(&out);
    if (writing_) {
      out_mu_.unlock();
      // A request handler waiting here picks up the next waiting request once released.
      if (out.lends_data) handlers_waiting_for_writer_.fetch_add(1, std::memory_order_acq_rel);
      out.ready.Wait();
      if (out.lends_data) handlers_waiting_for_writer_.fetch_sub(1, std::memory_order_acq_rel);
      if (out.next_ready != nullptr) out.next_ready->ready.Set();
      out_mu_.lock();
      // The record's flags are guarded by out_mu_ too.
      if (out.finished) return out.encoded;
    }
    writing_ = true;
    out.signaled = true;  // nobody needs to wake the writer
    writeQueued();
    return out.encoded;
  }

  // Marks a queued record ready for its sender; the caller sets it once out_mu_ is released
  // (or at once, for a record that stays queued). False when it was marked before.
  bool markReady(outgoing& o) REQUIRES(out_mu_) {
    if (o.signaled) return false;
    o.signaled = true;
    return true;
  }

  // Hands the writing of the queue to its oldest waiting sender; false when every queued
  // record was left by its sender, so that the caller has to write them.
  bool handWriting() REQUIRES(out_mu_) {
    auto it = std::find_if(out_queue_.begin(), out_queue_.end(),
                           [](const outgoing* o) { return !o->detached; });
    if (it == out_queue_.end()) return false;
    outgoing& next = **it;
    // It stays queued, so the close may look at it: set it under the lock.
    if (markReady(next)) next.ready.Set();
    return true;
  }

  // Encodes the queued messages (the first is the caller's own) into one buffer straight from
  // their senders' records, releases those senders and writes the buffer with one call; then,
  // while more messages queued meanwhile, writes those the same way. Handing the writing to a
  // waiting sender instead would leave the stream idle until that thread runs, so the writing
  // sender keeps it for up to kMaxDrain bytes and only then hands it to the oldest waiting
  // sender. Large response data lent by a sender is not copied: the writer takes the buffer,
  // writes from it and gives it back to the request pool afterwards, so the sender is free as
  // soon as its message is encoded. Called and returning with out_mu_ held, which it gives up
  // meanwhile.
  void writeQueued() REQUIRES(out_mu_) {
    size_t drained = 0;
    while (true) {
      const size_t n = writeBatch();
      if (n == 0) {
        // The write failed and closed the connection, which released everyone queued.
        writing_ = false;
        return;
      }
      drained += n;
      if (out_closed_ || out_queue_.empty()) {
        writing_ = false;
        return;
      }
      if (drained >= kMaxDrain && handWriting()) return;
    }
  }

  // One round of writeQueued: the bytes written, 0 when the connection closed on a failure.
  size_t writeBatch() REQUIRES(out_mu_) {
    batch_.assign(out_queue_.begin(), out_queue_.end());
    out_queue_.clear();
    out_mu_.unlock();
    Error failed;
    size_t encoded = 0;
    int64_t held = 0;
    // The sender may be any thread, so running out of memory here is turned into the
    // connection's end like on its own threads.
    failed = guarded([&] {
      for (; encoded < batch_.size() && frames_.Total() < kMaxWriteBatch; encoded++) {
        outgoing& o = *batch_[encoded];
        const size_t referred = frames_.Referred();
        if (Error err =
                internal::appendFrame(frames_, o.msg, compression_, *pool_, o.lends_data)) {
          return err;
        }
        if (frames_.Referred() != referred) {
          // Moving the vector keeps its storage where the frame buffer refers to it.
          taken_.push_back(std::move(std::get<::qm::protocol::Response>(o.msg).Data));
        }
        held += o.held;
      }
      return Error();
    });
    out_mu_.lock();
    // A close while we encoded has released everyone still queued, and will not see what did
    // not fit into this batch: that ends here, never sent, like on a failure.
    const bool dropRest = failed || out_closed_;
    for (size_t k = 0; k < batch_.size(); k++) {
      outgoing* o = batch_[k];
      if (k < encoded) {
        o->encoded = true;
        o->finished = true;
      } else if (dropRest) {
        o->finished = true;  // never sent: its sender learns of the close
      } else {
        continue;
      }
      if (o->detached) {
        detached_--;
        retired_.push_back(o);
      } else if (markReady(*o)) {
        if (!released_.empty()) released_.back()->next_ready = o;
        released_.push_back(o);
      }
    }
    if (!dropRest) {
      // What did not fit goes first next time, in its order.
      out_queue_.insert(out_queue_.begin(), batch_.begin() + static_cast<ptrdiff_t>(encoded),
                        batch_.end());
    }
    out_mu_.unlock();
    // Each sender is woken once, after the lock is free for it, the first by us and each of the
    // others by the one before; a record may be gone as soon as it is set.
    if (!released_.empty()) released_.front()->ready.Set();
    released_.clear();
    batch_.clear();
    const size_t total = frames_.Total();
    if (!failed) {
      Error err;
      if (frames_.Referred() == 0) {
        err = cw_.Write(frames_.span());
      } else {
        frames_.Pieces(parts_);
        err = cw_.WriteV(parts_);
        parts_.clear();
      }
      if (err) failed = Wrap("writing message", err);
    }
    frames_.Clear(kKeptWriteBuffer);
    for (auto& data : taken_) {
      // Only buffers of the pool's size go back; a larger one is let go, as its sender would.
      if (data.capacity() <= static_cast<size_t>(kBlockSize)) putRequestBuffer(std::move(data));
    }
    taken_.clear();
    if (held > 0) releaseHeld(held);
    for (outgoing* o : retired_) retire(o);
    retired_.clear();
    if (failed) close(failed, true);  // releases everything still queued
    out_mu_.lock();
    return failed ? 0 : std::max<size_t>(total, 1);
  }

  Error readerLoop() {
    int state = 0;
    while (true) {
      if (Closed()) return ErrClosed;
      auto msg = internal::readMessage(in_, *pool_, this, decode_memory_);
      if (!msg) {
        if (msg.error().SameAs(internal::errUnknownMessage)) continue;
        return msg.error();
      }
      switch (msg->index()) {
        case messageTypeClusterConfig:
          l().Debugln("read ClusterConfig message");
          if (state != 0)
            return Errorf("protocol error: cluster config message in state %d", state);
          receiver_->ClusterConfigOn(*this,
                                     std::get<::qm::protocol::ClusterConfig>(std::move(*msg)));
          state = 1;
          break;
        case messageTypeIndex: {
          l().Debugln("read Index message");
          if (state != 1) return Errorf("protocol error: index message in state %d", state);
          auto& m = std::get<::qm::protocol::Index>(*msg);
          l().Debugf("Index(%v, %q, %d file)", id_, m.Folder, m.Files.size());
          m.Files = filterIndexMessageFiles(std::move(m.Files));
          if (!dispatch(std::move(*msg))) return ErrClosed;
          break;
        }
        case messageTypeIndexUpdate: {
          l().Debugln("read IndexUpdate message");
          if (state != 1) {
            return Errorf("protocol error: index update message in state %d", state);
          }
          auto& m = std::get<::qm::protocol::IndexUpdate>(*msg);
          l().Debugf("queueing IndexUpdate(%v, %q, %d files)", id_, m.Folder, m.Files.size());
          m.Files = filterIndexMessageFiles(std::move(m.Files));
          if (!dispatch(std::move(*msg))) return ErrClosed;
          break;
        }
        case messageTypeRequest:
          l().Debugln("read Request message");
          if (state != 1) return Errorf("protocol error: request message in state %d", state);
          if (Error err = enqueueRequest(std::get<::qm::protocol::Request>(std::move(*msg)))) {
            return err;
          }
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
          // After the index messages before it, which may make the model forget progress.
          if (!dispatch(std::move(*msg))) return ErrClosed;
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

  // Hands an index, index update or download progress message to the dispatcher, which
  // gives them to the model one at a time and in arrival order. Storing an index of a thousand
  // files takes milliseconds, and on this task it would hold up every request and response
  // behind it; at most one message waits for the dispatcher beside the one it works on, so a
  // peer that sends indexes faster than they are stored is still read no faster than that.
  // False once the connection closed.
  bool dispatch(Message msg) {
    BasicLock lock(inbox_mu_);
    lock.Wait(inbox_cv_, [&]() REQUIRES(inbox_mu_) { return inbox_closed_ || !inbox_; });
    if (inbox_closed_) return false;
    inbox_.emplace(std::move(msg));
    lock.Unlock();
    inbox_cv_.notify_all();
    return true;
  }

  void dispatcherLoop() {
    while (true) {
      std::optional<Message> msg;
      {
        BasicLock lock(inbox_mu_);
        lock.Wait(inbox_cv_, [&]() REQUIRES(inbox_mu_) { return inbox_closed_ || inbox_; });
        if (inbox_closed_) return;
        msg.swap(inbox_);
      }
      inbox_cv_.notify_all();  // the reader may hand over the next one
      if (auto* m = std::get_if<::qm::protocol::Index>(&*msg)) {
        receiver_->Index(id_, std::move(m->Folder), std::move(m->Files));
      } else if (auto* u = std::get_if<::qm::protocol::IndexUpdate>(&*msg)) {
        receiver_->IndexUpdate(id_, std::move(u->Folder), std::move(u->Files));
      } else if (auto* d = std::get_if<::qm::protocol::DownloadProgress>(&*msg)) {
        receiver_->DownloadProgress(id_, std::move(d->Folder), std::move(d->Updates));
      }
    }
  }

  std::vector<uint8_t> Take(int32_t id, size_t) override {
    BasicLock lock(awaiting_mu_);
    auto it = awaiting_.find(id);
    if (it == awaiting_.end()) return {};
    return std::move(it->second->buffer);
  }

  void handleResponse(::qm::protocol::Response resp) {
    std::shared_ptr<replySlot> slot;
    {
      BasicLock lock(awaiting_mu_);
      auto it = awaiting_.find(resp.ID);
      if (it == awaiting_.end()) return;
      slot = std::move(it->second);
      awaiting_.erase(it);
    }
    // Both the data and the code's error travel on: a peer may send data with an error.
    slot->result.emplace(RequestResult{std::move(resp.Data), lookupError(resp.Code)});
    {
      BasicLock lock(wake_mu_);
      if (waking_ && !wake_closed_ && n_to_wake_ < to_wake_.size()) {
        // A requester that is being woken wakes this one too, once it runs: waking a thread
        // is a costly system call, and the reader carries every response.
        to_wake_[n_to_wake_++] = std::move(slot);
        return;
      }
      if (!waking_ && !wake_closed_) {
        waking_ = true;
        slot->wakes_next = true;
      }
    }
    slot->done.Set();
  }

  // Withdraws a request that was not sent. A hostile peer may have answered it all the same,
  // or the close released it: then it waits for the slot to be set and hands on the wake-ups
  // that come with it, which the others rely on.
  void abandon(replySlot& slot, int32_t id) {
    {
      BasicLock lock(awaiting_mu_);
      if (awaiting_.erase(id) == 1) return;
    }
    slot.done.Wait();
    if (slot.wakes_next) handOnWake();
  }

  // Run by a woken requester that the reader made the next waker: wakes the oldest requester
  // whose response has arrived meanwhile and makes it the next waker, or ends the chain.
  void handOnWake() {
    std::shared_ptr<replySlot> next;
    {
      BasicLock lock(wake_mu_);
      if (n_to_wake_ == 0) {
        waking_ = false;
      } else {
        next = std::move(to_wake_[0]);
        std::move(to_wake_.begin() + 1, to_wake_.begin() + n_to_wake_, to_wake_.begin());
        n_to_wake_--;
        next->wakes_next = true;
      }
    }
    if (next != nullptr) next->done.Set();
  }

  // The bytes a request may make a handler hold; a refused size holds none.
  static int64_t heldBytes(const ::qm::protocol::Request& req) {
    return req.Size < 0 || req.Size > kMaxRequestSize ? 0 : req.Size;
  }

  // Incoming requests run on at most kMaxRequestHandlers workers. A waiting worker is handed
  // the request directly and woken alone; without one the request waits here in arrival order
  // (starting a worker while there are fewer than the limit), so the reader never blocks on a
  // slow receiver. A peer that keeps sending requests without reading the responses is
  // disconnected rather than queued without end.
  Error enqueueRequest(::qm::protocol::Request req) {
    std::list<std::jthread> ended;
    idleHandler* handler = nullptr;
    {
      BasicLock lock(req_mu_);
      if (req_closed_) return Error();
      const int64_t bytes = heldBytes(req);
      if (req_queue_.size() >= kMaxWaitingRequests ||
          waiting_bytes_ + bytes > kMaxWaitingRequestBytes) {
        return ErrTooManyRequests;
      }
      req_queue_.push_back(std::move(req));
      waiting_bytes_ += bytes;
      // Handlers waiting for the writer look at the queue as soon as it takes their response,
      // and their responses could not go out sooner anyway: that many requests may wait for
      // them instead of waking another thread.
      const size_t soon_free = static_cast<size_t>(
          std::max(0, handlers_waiting_for_writer_.load(std::memory_order_acquire)));
      if (req_queue_.size() > soon_free) {
        if (!idle_.empty()) {
          // The most recently idle worker: the one most likely still warm.
          handler = idle_.back();
          idle_.pop_back();
          handler->req.emplace(std::move(req_queue_.front()));
          req_queue_.pop_front();
          waiting_bytes_ -= heldBytes(*handler->req);
        } else if (workers_.size() < static_cast<size_t>(kMaxRequestHandlers)) {
          // The new thread waits for this lock before it looks at its own entry.
          auto it = workers_.emplace(workers_.end());
          *it = std::jthread([this, it] { requestWorker(it); });
        }
      }
      ended.swap(exited_);
    }
    // Woken with the lock free, so it runs at once; it owns the record from here on.
    if (handler != nullptr) handler->wake.Set();
    // Handlers that ended are past their last use of the lock; joining them is quick.
    for (auto& t : ended) t.join();
    return Error();
  }

  void requestWorker(std::list<std::jthread>::iterator self) {
    Error err = guarded([&] {
      while (true) {
        BasicLock lock(req_mu_);
        if (req_closed_) return;
        if (!req_queue_.empty()) {
          ::qm::protocol::Request req = std::move(req_queue_.front());
          req_queue_.pop_front();
          waiting_bytes_ -= heldBytes(req);
          lock.Unlock();
          handleRequest(std::move(req));
          continue;
        }
        if (idle_.size() >= static_cast<size_t>(kMaxIdleRequestHandlers)) {
          // Enough threads wait already: this one ends, and is joined by whoever next
          // starts one, or by Wait.
          exited_.splice(exited_.end(), workers_, self);
          return;
        }
        idleHandler me;
        idle_.push_back(&me);
        lock.Unlock();
        me.wake.Wait();
        if (!me.req) return;  // the connection closed
        handleRequest(std::move(*me.req));
      }
    });
    if (err) close(err);
  }

  // Waits until n more bytes of response data may be held (a single request always may),
  // false when the connection closed first.
  bool reserveHeld(int64_t n) {
    BasicLock lock(req_mu_);
    lock.Wait(req_cv_held_, [&]() REQUIRES(req_mu_) {
      return req_closed_ || held_bytes_ == 0 || held_bytes_ + n <= kMaxHeldResponseBytes;
    });
    if (req_closed_) return false;
    held_bytes_ += n;
    return true;
  }
  void releaseHeld(int64_t n) {
    {
      BasicLock lock(req_mu_);
      held_bytes_ -= n;
    }
    req_cv_held_.notify_all();
  }

  // Answers one request. The response is posted: a handler whose response another thread is
  // writing goes on to the next request instead of waiting for that write.
  void handleRequest(::qm::protocol::Request req) {
    const int32_t n = req.Size;
    auto out = std::make_unique<outgoing>(
        Message(::qm::protocol::Response{req.ID, {}, ErrorCodeNoError}));
    auto& resp = std::get<::qm::protocol::Response>(out->msg);
    if (n < 0 || n > kMaxRequestSize) {
      // Neither a crash nor an allocation of the peer's choosing.
      l().Debugf("%v: refusing request for %d bytes", id_, n);
      resp.Code = ErrorCodeInvalidFile;
      post(std::move(out));
      return;
    }
    if (!reserveHeld(n)) return;
    const bool pooled = n <= kBlockSize;
    std::vector<uint8_t> buf = pooled ? getRequestBuffer() : std::vector<uint8_t>();
    buf.resize(static_cast<size_t>(n));
    Error err = receiver_->Request(id_, std::move(req.Folder), std::move(req.Name), req.Offset,
                                   req.Hash, req.FromTemporary, buf);
    resp.Code = lookupCode(err);
    // The writer sends the data straight from this buffer, or copies it; the buffer goes back
    // to the pool once the record ends, and the reserved bytes count until the frame is
    // written.
    if (err) {
      if (pooled) putRequestBuffer(std::move(buf));
    } else {
      resp.Data = std::move(buf);
    }
    out->lends_data = true;
    out->held = n;
    post(std::move(out));
  }

  std::vector<uint8_t> getRequestBuffer() {
    BasicLock lock(pool_mu_);
    if (req_pool_.empty()) {
      std::vector<uint8_t> buf;
      buf.reserve(kBlockSize);
      return buf;
    }
    std::vector<uint8_t> buf = std::move(req_pool_.back());
    req_pool_.pop_back();
    return buf;
  }

  void putRequestBuffer(std::vector<uint8_t> buf) {
    if (buf.capacity() < static_cast<size_t>(kBlockSize)) return;
    BasicLock lock(pool_mu_);
    if (req_pool_.size() < static_cast<size_t>(kMaxRequestHandlers)) {
      req_pool_.push_back(std::move(buf));
    }
  }

  // Also watches the writes: one that has passed nothing on for the write time-out closes the
  // connection, which makes its owner close the stream and so ends the write. The ping is
  // posted, so that this thread never waits behind a stalled write.
  Error pingSender() {
    const Clock::Duration tick = std::min<Clock::Duration>(
        kPingSendInterval,
        std::max<Clock::Duration>(write_timeout_ / 4, std::chrono::milliseconds(1)));
    Timer timer(tick, clock_);
    while (true) {
      bool stop = false;
      Select({Recv(timer.C()), Recv(closed_, [&](auto) { stop = true; })});
      if (stop) return Error();
      if (Clock::Duration stalled = cw_.StalledFor(); stalled >= write_timeout_) {
        l().Debugln(id_, "write timeout after", stalled);
        return ErrWriteTimeout;
      }
      Clock::Duration d = cw_.SinceLast();
      if (d < kPingSendInterval) {
        l().Debugln(id_, "ping skipped after wr", d);
      } else if (cw_.StalledFor() == Clock::Duration::zero()) {
        l().Debugln(id_, "ping -> after", d);
        post(std::make_unique<outgoing>(Message(Ping{})));
      }
      timer.Reset(tick);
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

  // Ends the connection with err: once, whichever threads call it; an empty err (a thread's
  // work ended because the connection closed) changes nothing. A sender may be any thread of
  // the receiver's, in the middle of a call of the receiver's own: a close that its write ran
  // into is told to the receiver from a thread of the connection's own, never from the
  // sender's.
  void close(const Error& err, bool fromSender = false) {
    if (!err && !closed_flag_.load(std::memory_order_acquire)) return;
    // Only the first close does the work, and a later one never waits for it: the first may be
    // telling the receiver, whose Closed waits for a lock that the later caller (a sender whose
    // write failed meanwhile) holds.
    if (close_started_.exchange(true, std::memory_order_acq_rel)) return;
    [&] {
      // The error may carry a peer's text (a Close reason): quoted, it cannot forge lines.
      l().Debugf("%v close due to %q", id_, err.message());
      closed_flag_.store(true, std::memory_order_release);
      closed_.Close();
      std::vector<outgoing*> left;
      {
        BasicLock lock(out_mu_);
        out_closed_ = true;
        for (outgoing* o : out_queue_) {
          o->finished = true;
          if (o->detached) {
            detached_--;
            left.push_back(o);
          } else if (markReady(*o)) {
            o->ready.Set();
          }
        }
        out_queue_.clear();
      }
      for (outgoing* o : left) retire(o);
      std::map<int32_t, std::shared_ptr<replySlot>> awaiting;
      {
        BasicLock lock(awaiting_mu_);
        awaiting.swap(awaiting_);
      }
      for (auto& [id, slot] : awaiting) slot->done.Set();  // with no result
      decltype(to_wake_) to_wake;
      {
        BasicLock lock(wake_mu_);
        wake_closed_ = true;
        std::move(to_wake_.begin(), to_wake_.begin() + n_to_wake_, to_wake.begin());
        n_to_wake_ = 0;
      }
      for (auto& slot : to_wake) {
        if (slot) slot->done.Set();  // their results are in
      }
      std::vector<idleHandler*> idle;
      {
        BasicLock lock(req_mu_);
        req_closed_ = true;
        req_queue_.clear();
        waiting_bytes_ = 0;
        idle.swap(idle_);
      }
      for (idleHandler* h : idle) h->wake.Set();  // with no request: they end
      req_cv_held_.notify_all();
      {
        // A message not yet handed to the model is dropped with the connection, as one not
        // yet read would be; the next connection sends its contents again.
        BasicLock lock(inbox_mu_);
        inbox_closed_ = true;
        inbox_.reset();
      }
      inbox_cv_.notify_all();
      if (fromSender) {
        BasicLock lock(notifier_mu_);
        try {
          notifier_ = std::jthread([this, err] { receiver_->Closed(*this, err); });
          return;
        } catch (const std::system_error&) {
          // No thread to be had: told here, as the only way left.
        }
      }
      receiver_->Closed(*this, err);
    }();
  }

  const DeviceID id_;
  const std::string name_;
  const std::shared_ptr<Model> receiver_;
  Clock& clock_;
  const std::shared_ptr<internal::BufferPool> pool_;
  internal::countingReader cr_;
  internal::countingWriter cw_;
  bufferedReader in_{cr_};  // the reader task's view of cr_
  const Compression compression_;
  const Clock::Duration write_timeout_;
  internal::DecodeMemory& decode_memory_;

  BasicMutex awaiting_mu_;
  std::map<int32_t, std::shared_ptr<replySlot>> awaiting_ GUARDED_BY(awaiting_mu_);
  // Requesters whose response is in, to be woken by the one being woken before them.
  BasicMutex wake_mu_;
  // Past these the reader wakes the next one itself, so that a long chain adds no latency.
  std::array<std::shared_ptr<replySlot>, 2> to_wake_ GUARDED_BY(wake_mu_);
  size_t n_to_wake_ GUARDED_BY(wake_mu_) = 0;
  bool waking_ GUARDED_BY(wake_mu_) = false;  // a requester is woken that wakes the next
  bool wake_closed_ GUARDED_BY(wake_mu_) = false;
  BasicMutex idx_mu_;  // one Index or IndexUpdate handed over at a time
  // The reader's hand-over to the dispatcher (see dispatch).
  BasicMutex inbox_mu_;
  std::condition_variable inbox_cv_;
  std::optional<Message> inbox_ GUARDED_BY(inbox_mu_);
  bool inbox_closed_ GUARDED_BY(inbox_mu_) = false;
  BasicMutex next_id_mu_;
  int32_t next_id_ GUARDED_BY(next_id_mu_) = 0;

  // Guards the queue and the flags of every queued record.
  BasicMutex out_mu_;
  std::deque<outgoing*> out_queue_ GUARDED_BY(out_mu_);
  bool out_closed_ GUARDED_BY(out_mu_) = false;
  // A sender is writing (or, until Start, nobody may): the others queue up.
  bool writing_ GUARDED_BY(out_mu_) = true;
  size_t detached_ GUARDED_BY(out_mu_) = 0;  // records queued or being written that were left
  internal::FrameBuffer frames_;  // used by the writing sender only
  std::vector<std::span<const uint8_t>> parts_;  // the same
  std::vector<std::vector<uint8_t>> taken_;      // the same: lent data being written
  std::vector<outgoing*> batch_;                  // the same: the records being encoded
  std::vector<outgoing*> released_;               // the same: the senders to wake
  std::vector<outgoing*> retired_;                // the same: left records it ends

  Chan<std::monostate> closed_{0};  // closed by close(): wakes the ping tasks
  std::atomic<bool> closed_flag_{false};
  std::atomic<bool> close_started_{false};

  BasicMutex pool_mu_;
  std::vector<std::vector<uint8_t>> req_pool_ GUARDED_BY(pool_mu_);

  std::atomic<bool> started_{false};
  BasicMutex req_mu_;
  std::condition_variable req_cv_held_;  // handlers waiting for room to hold a response
  std::deque<::qm::protocol::Request> req_queue_ GUARDED_BY(req_mu_);
  int64_t waiting_bytes_ GUARDED_BY(req_mu_) = 0;
  int64_t held_bytes_ GUARDED_BY(req_mu_) = 0;
  std::vector<idleHandler*> idle_ GUARDED_BY(req_mu_);  // waiting handlers, longest first
  std::atomic<int> handlers_waiting_for_writer_{0};
  bool req_closed_ GUARDED_BY(req_mu_) = false;
  // Running handlers, each knowing its own entry.
  std::list<std::jthread> workers_ GUARDED_BY(req_mu_);
  std::list<std::jthread> exited_ GUARDED_BY(req_mu_);  // handlers that ended, to be joined

  BasicMutex wait_mu_;  // one Wait at a time
  std::jthread reader_;
  std::jthread ping_sender_;
  std::jthread ping_receiver_;
  std::jthread dispatcher_;
  BasicMutex notifier_mu_;
  // Tells the receiver of a close that a sending thread ran into (see close).
  std::jthread notifier_ GUARDED_BY(notifier_mu_);
};

}  // namespace

std::shared_ptr<Connection> NewConnection(DeviceID id, std::shared_ptr<Reader> reader,
                                          std::shared_ptr<Writer> writer,
                                          std::shared_ptr<Model> receiver, std::string name,
                                          Compression compression, ConnectionOptions options) {
  auto raw =
      std::make_shared<rawConnection>(id, std::move(name), std::move(receiver), std::move(reader),
                                      std::move(writer), compression, options);
  return std::make_shared<wireFormatConnection>(std::move(raw));
}

std::shared_ptr<Connection> NewConnection(DeviceID id, std::shared_ptr<Reader> reader,
                                          std::shared_ptr<Writer> writer,
                                          std::shared_ptr<Model> receiver, std::string name,
                                          Compression compression, Clock& clock) {
  return NewConnection(id, std::move(reader), std::move(writer), std::move(receiver),
                       std::move(name), compression,
                       ConnectionOptions{.clock = &clock,
                                         .buffers = nullptr,
                                         .traffic = nullptr,
                                         .write_timeout = kWriteTimeout,
                                         .decode_memory = nullptr});
}

}  // namespace qm::protocol
