// Pieces of the connection service shared by its files and tests; not for other packages.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "connections/service.h"
#include "logger/logger.h"
#include "protocol/io.h"
#include "sync/basic_mutex.h"
#include "tlsutil/listener.h"
#include "util/stream.h"
#include "util/unique_fd.h"

namespace qm::connections::internal {

const logger::Logger& l();

using Duration = Clock::Duration;
using TimePoint = Clock::TimePoint;

// Gives a stream a deadline measured on a clock (a fake one in tests): once d has passed on the
// clock, the stream's operations fail with ErrTimeout. Clear (or the destructor) lifts it.
class ClockDeadline {
 public:
  ClockDeadline(Clock& clock, Stream& stream, Duration d);
  ~ClockDeadline() { Clear(); }
  ClockDeadline(const ClockDeadline&) = delete;
  ClockDeadline& operator=(const ClockDeadline&) = delete;
  void Clear();

 private:
  struct State {
    std::mutex mu;
    Stream* stream;
    bool cleared = false;
  };
  Clock& clock_;
  std::shared_ptr<State> state_;
  Clock::FuncId id_;
};

// The TLS handshake within 10 seconds on the clock.
qm::Error tlsTimedHandshake(tlsutil::Conn& conn, Clock& clock);
inline constexpr auto kHandshakeTimeout = std::chrono::seconds(10);

// Sleeps d on the clock; false when stop came first.
bool SleepUnlessStopped(Clock& clock, Duration d, const Chan<std::monostate>& stop);

// The byte streams of a limited connection: each read or write takes its bytes from the shared
// bucket, waiting as needed. The connection's close (a stop request on closing) ends a wait at
// once; a write whose wait was ended fails with ErrClosed.
class LimitedReader final : public protocol::Reader {
 public:
  LimitedReader(std::shared_ptr<Stream> reader, std::shared_ptr<TokenBucket> bucket,
                std::stop_token closing = {})
      : reader_(std::move(reader)), bucket_(std::move(bucket)), closing_(std::move(closing)) {}
  Result<size_t> Read(std::span<uint8_t> buf) override;

 private:
  std::shared_ptr<Stream> reader_;
  std::shared_ptr<TokenBucket> bucket_;
  const std::stop_token closing_;
};

class LimitedWriter final : public protocol::Writer {
 public:
  LimitedWriter(std::shared_ptr<Stream> writer, std::shared_ptr<TokenBucket> bucket,
                std::stop_token closing = {})
      : writer_(std::move(writer)), bucket_(std::move(bucket)), closing_(std::move(closing)) {}
  qm::Error Write(std::span<const uint8_t> data) override;

 private:
  std::shared_ptr<Stream> writer_;
  std::shared_ptr<TokenBucket> bucket_;
  const std::stop_token closing_;
};

// A TCP stream that acknowledges what it has read at once. With Nagle's algorithm on (as the
// connection options keep it), a peer holds back a small write until its last one is
// acknowledged; a delayed acknowledgement then stalls a request or the tail of a response for
// up to 40 ms. The kernel drops the quick-ack mode by itself, so it is re-armed after every
// read. The socket is reached through a duplicate descriptor of our own, closed with the
// stream, so no option is ever set on a descriptor number that was closed and reused.
class QuickAckStream final : public tlsutil::ForwardingStream {
 public:
  // inner unchanged when it is not a TCP socket stream.
  static std::unique_ptr<Stream> Wrap(std::unique_ptr<Stream> inner);

  Result<size_t> Read(std::span<uint8_t> buf) override;
  qm::Error Close() override EXCLUDES(mu_);

 private:
  QuickAckStream(std::unique_ptr<Stream> inner, util::UniqueFd socket)
      : ForwardingStream(std::move(inner)), socket_(std::move(socket)) {}
  void Arm() EXCLUDES(mu_);

  sync::BasicMutex mu_;
  util::UniqueFd socket_ GUARDED_BY(mu_);  // released by Close
};

// The dial schedule of the connect loop: address -> earliest next dial.
using Schedule = std::map<std::string, TimePoint>;

// Keeps the schedule of the addresses seen in the pass and gives the loop's next wait: the
// earliest scheduled time from now, at most 60 seconds.
std::pair<Schedule, Duration> filterAndFindSleepDuration(const Schedule& schedule,
                                                         const std::vector<std::string>& seen,
                                                         TimePoint now);

// The URL with port 22000 when it names none (or an empty one).
URL fixupPort(const URL& url);

// The TCP transport. Its listeners open their sockets with listen (tlsutil::Listen when empty).
using ListenFunc = std::function<Result<std::unique_ptr<tlsutil::Listener>>(
    std::string_view network, std::string_view address)>;
std::shared_ptr<DialerFactory> NewTCPDialerFactory();
std::shared_ptr<ListenerFactory> NewTCPListenerFactory(ListenFunc listen = {});
// The relay schemes until the relay transport exists: registered, never enabled.
std::shared_ptr<DialerFactory> NewDisabledDialerFactory(std::string name, int priority);
std::shared_ptr<ListenerFactory> NewDisabledListenerFactory();

// Connects to address over network within timeout, or until stop is requested.
Result<std::unique_ptr<Stream>> DialTCP(const std::string& network, const std::string& address,
                                        Duration timeout, std::stop_token stop);

}  // namespace qm::connections::internal
