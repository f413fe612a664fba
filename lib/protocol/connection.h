// The peer connection: the live block exchange with one remote device over one stream.
//
// A connection reads frames and hands every message to its receiver (Model), serves the peer's
// block requests by asking the receiver for the data, sends our own messages, keeps the link
// alive with pings and drops a peer that has been silent too long. It ends once, with the
// first error, and tells the receiver through Model::Closed. It never closes its stream: the
// owner does, and closing the stream is what ends a reader that waits for data. The owner
// also owns the connection's threads: after closing the stream it waits for them with Wait
// (dropping the last reference waits too).
//
//   auto conn = NewConnection(id, reader, writer, model, "tcp-client", CompressMetadata);
//   conn->Start();
//   conn->ClusterConfig(cc);                       // always the first message
//   auto data = conn->Request("default", "dir/file", 0, 131072, hash, false);
//   ...
//   stream->Close();
//   conn->Wait();
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "protocol/deviceid.h"
#include "protocol/io.h"
#include "protocol/messages.h"
#include "util/clock.h"
#include "util/error.h"

namespace qm::protocol {

inline const Error ErrClosed{"connection closed"};
inline const Error ErrTimeout{"read timeout"};
// The peer took none of our data for the write time-out.
inline const Error ErrWriteTimeout{"write timeout"};
inline const Error ErrNoError{};  // code 0: no error
inline const Error ErrGeneric{"generic error"};
inline const Error ErrNoSuchFile{"no such file"};
inline const Error ErrInvalid{"file is invalid"};

// A Response code to its error value (unknown codes give ErrGeneric), and back: an error that
// Is ErrNoSuchFile or ErrInvalid gives their code, any other error 1, no error 0.
Error lookupError(ErrorCode code);
ErrorCode lookupCode(const Error& err);

inline const Error ErrTooManyRequests{"too many outstanding requests"};

// The answer to an outgoing Request: the response's data and the error of its code. The data
// is kept even beside an error (a peer may send both). Like a Result, it tests true when there
// is no error and dereferences to the data.
struct RequestResult {
  std::vector<uint8_t> Data;
  ::qm::Error Err;

  explicit operator bool() const { return !Err; }
  bool has_value() const { return !Err; }
  const ::qm::Error& error() const { return Err; }
  std::vector<uint8_t>& operator*() { return Data; }
  const std::vector<uint8_t>& operator*() const { return Data; }
  std::vector<uint8_t>* operator->() { return &Data; }
  const std::vector<uint8_t>* operator->() const { return &Data; }
  std::vector<uint8_t>& value() { return Data; }
};

struct Statistics {
  std::chrono::system_clock::time_point At{};
  int64_t InBytesTotal = 0;   // read from this connection's stream since it was made
  int64_t OutBytesTotal = 0;  // written to it
};

// One peer connection. The sending operations may be called from any thread. ClusterConfig and
// DownloadProgress only queue their message when another thread is writing or the connection
// has not started (the message then goes out once it starts, in the order queued), so called
// before Start they never write on the caller's thread; the others wait until the writer takes
// their message (so a message sent before Start waits for Start).
class Connection {
 public:
  virtual ~Connection() = default;

  // True once the connection has closed; never blocks.
  virtual bool Closed() const = 0;
  // Sends a cluster configuration; dropped without a word once closed.
  virtual void ClusterConfig(::qm::protocol::ClusterConfig config) = 0;
  // True when other is this connection or the one it wraps.
  virtual bool Is(const Connection& other) const { return this == &other; }
  // Sends download progress (names as given); dropped once closed.
  virtual void DownloadProgress(std::string folder,
                                std::vector<FileDownloadProgressUpdate> updates) = 0;
  virtual DeviceID ID() const = 0;
  // Send an index or an index update: ErrClosed when the connection had already closed, else
  // no error (a message overtaken by the close is dropped). One at a time per connection. The
  // list is the connection's own: pass a copy when the caller keeps using it.
  virtual Error Index(std::string folder, std::vector<FileInfo> files) = 0;
  virtual Error IndexUpdate(std::string folder, std::vector<FileInfo> files) = 0;
  virtual std::string Name() const = 0;
  // Asks the peer for size bytes of name at offset and waits, with no time-out, for its
  // answer: the data and the error of the peer's response code (both as the peer sent them),
  // or ErrClosed when the connection closes first. The data is not checked against hash.
  virtual RequestResult Request(std::string folder, std::string name, int64_t offset, int size,
                                std::vector<uint8_t> hash, bool from_temporary) = 0;
  // Starts the reader, writer and ping tasks. Called once, by the owner.
  virtual void Start() = 0;
  virtual ::qm::protocol::Statistics Statistics() const = 0;
  // Waits until every thread of the connection has ended. The threads end once the connection
  // has closed and a reader waiting for data has seen its stream closed: the owner closes the
  // stream first. Never call it from a Model call (it would wait for its own thread).
  virtual void Wait() = 0;
};

// The receiver of a connection's messages (the folder model).
//
// ClusterConfig (always first) comes from the reader; Index, IndexUpdate and DownloadProgress
// come after it from the connection's dispatcher, one at a time and in arrival order. While one
// of them runs the reader reads on, but stops once another such message waits behind it, so
// keep them short. The records are the receiver's to keep. Request comes on a task of its own,
// up to 64 at once in any order: fill all of buf (the requested length) and return no error,
// or return ErrNoSuchFile, ErrInvalid or another error (code 1); buf must not be kept. Closed
// comes exactly once, after the waiting requests were released, with no lock of the connection
// held, on the task that closed it; it may overlap a call still running on the reader or the
// dispatcher. No call may drop the owner's last reference to the connection.
class Model {
 public:
  virtual ~Model() = default;
  virtual void Closed(Connection& conn, Error err) = 0;
  virtual void ClusterConfig(DeviceID device, ::qm::protocol::ClusterConfig config) = 0;
  // The cluster configuration with the connection it arrived on, for a receiver that must
  // tell a replaced connection from the current one; by default ClusterConfig of its device.
  virtual void ClusterConfigOn(Connection& conn, ::qm::protocol::ClusterConfig config) {
    ClusterConfig(conn.ID(), std::move(config));
  }
  virtual void DownloadProgress(DeviceID device, std::string folder,
                                std::vector<FileDownloadProgressUpdate> updates) = 0;
  virtual void Index(DeviceID device, std::string folder, std::vector<FileInfo> files) = 0;
  virtual void IndexUpdate(DeviceID device, std::string folder, std::vector<FileInfo> files) = 0;
  virtual Error Request(DeviceID device, std::string folder, std::string name, int64_t offset,
                        std::span<const uint8_t> hash, bool from_temporary,
                        std::span<uint8_t> buf) = 0;
};

// Timings and bounds of a connection.
inline constexpr auto kPingSendInterval = std::chrono::seconds(45);
inline constexpr auto kPingReceiveInterval = std::chrono::seconds(150);
inline constexpr auto kReceiveTimeout = std::chrono::seconds(300);
// A write that passes on nothing for this long closes the connection with ErrWriteTimeout.
inline constexpr auto kWriteTimeout = kReceiveTimeout;
inline constexpr int kMaxRequestHandlers = 64;
inline constexpr int32_t kMaxRequestSize = 16 << 20;
// Requests waiting for a handler, by count and by requested bytes; a peer past either is
// disconnected with ErrTooManyRequests.
inline constexpr size_t kMaxWaitingRequests = 4096;
inline constexpr int64_t kMaxWaitingRequestBytes = int64_t{256} << 20;
// Response data held in memory at once; a handler waits for room before it reads its data.
inline constexpr int64_t kMaxHeldResponseBytes = int64_t{64} << 20;
// Handler threads kept waiting for work; more than these end when they find none. As many as
// a peer's pullers keep requests in flight by default, so a steady pull from one peer starts
// no thread per request.
inline constexpr int kMaxIdleRequestHandlers = 16;

namespace internal {
class BufferPool;
class DecodeMemory;
}

// What a connection is wired to besides its stream and receiver; each default is the
// process-wide one.
struct ConnectionOptions {
  // Drives the ping and time-out timers.
  Clock* clock = nullptr;
  // The frame buffers.
  std::shared_ptr<internal::BufferPool> buffers;
  // Where the bytes read and written are added up.
  TrafficCounters* traffic = nullptr;
  // How long a write may pass on nothing before the connection closes (on clock).
  Clock::Duration write_timeout = kWriteTimeout;
  // The memory that messages being read and decoded may hold, shared with other connections:
  // the process's 768 MiB by default. A message that would pass it closes its connection.
  internal::DecodeMemory* decode_memory = nullptr;
};

// A connection over the two directions of a stream, which the caller keeps and closes. Nothing
// runs until Start.
std::shared_ptr<Connection> NewConnection(DeviceID id, std::shared_ptr<Reader> reader,
                                          std::shared_ptr<Writer> writer,
                                          std::shared_ptr<Model> receiver, std::string name,
                                          Compression compression, ConnectionOptions options);
// The same with only the clock given.
std::shared_ptr<Connection> NewConnection(DeviceID id, std::shared_ptr<Reader> reader,
                                          std::shared_ptr<Writer> writer,
                                          std::shared_ptr<Model> receiver, std::string name,
                                          Compression compression, Clock& clock = SystemClock());

// Index entries the reader drops before they reach the receiver (one info line each): the
// names "", ".", "..", "/" and names that are unsafe as a folder-relative path. The others
// keep their order.
std::vector<FileInfo> filterIndexMessageFiles(std::vector<FileInfo> files);

}  // namespace qm::protocol
