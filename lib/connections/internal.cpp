#include "connections/internal/internal.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace qm::connections::internal {

const logger::Logger& l() {
  static const logger::Logger fl = logger::NewPackageFacility("connections", "Connection handling");
  return fl;
}

namespace {
// Registered when the program starts, so the debug switches list the facility from the start.
[[maybe_unused]] const bool kRegistered = (l(), true);

// A moment long past: the way to fail a stream's pending operations with ErrTimeout.
const Stream::TimePoint kPast = Stream::TimePoint(Stream::TimePoint::duration(1));
}  // namespace

ClockDeadline::ClockDeadline(Clock& clock, Stream& stream, Duration d)
    : clock_(clock), state_(std::make_shared<State>()) {
  state_->stream = &stream;
  id_ = clock_.AfterFunc(d, [s = state_] {
    std::lock_guard lock(s->mu);
    if (!s->cleared) s->stream->SetDeadline(kPast);
  });
}

void ClockDeadline::Clear() {
  std::lock_guard lock(state_->mu);
  if (state_->cleared) return;
  state_->cleared = true;
  clock_.Cancel(id_);
  state_->stream->SetDeadline(Stream::kNoDeadline);
}

Error tlsTimedHandshake(tlsutil::Conn& conn, Clock& clock) {
  ClockDeadline deadline(clock, conn, kHandshakeTimeout);
  Error err = conn.Handshake();
  deadline.Clear();
  return err;
}

bool SleepUnlessStopped(Clock& clock, Duration d, const Chan<std::monostate>& stop) {
  Chan<std::monostate> fired(1);
  Clock::FuncId id = clock.AfterFunc(d, [fired] { fired.TrySend({}); });
  bool slept = false;
  Select({Recv(fired, [&](auto) { slept = true; }), Recv(stop)});
  if (!slept) clock.Cancel(id);
  return slept;
}

Result<size_t> LimitedReader::Read(std::span<uint8_t> buf) {
  auto n = reader_->Read(buf);
  // The bytes are in either way; a closed stream fails the next read.
  if (n && bucket_) (void)bucket_->Wait(static_cast<int64_t>(*n), closing_);
  return n;
}

Error LimitedWriter::Write(std::span<const uint8_t> data) {
  if (bucket_ && !bucket_->Wait(static_cast<int64_t>(data.size()), closing_)) return ErrClosed;
  return writer_->Write(data);
}

std::unique_ptr<Stream> QuickAckStream::Wrap(std::unique_ptr<Stream> inner) {
  auto* fd_stream = dynamic_cast<FdStream*>(inner.get());
  if (fd_stream == nullptr) return inner;
  int proto = 0;
  socklen_t len = sizeof proto;
  if (::getsockopt(fd_stream->fd(), SOL_SOCKET, SO_PROTOCOL, &proto, &len) != 0 ||
      proto != IPPROTO_TCP) {
    return inner;
  }
  util::UniqueFd dup(::fcntl(fd_stream->fd(), F_DUPFD_CLOEXEC, 0));
  if (!dup) return inner;
  auto out = std::unique_ptr<QuickAckStream>(new QuickAckStream(std::move(inner), std::move(dup)));
  // Whatever the handshake's first read brings is acknowledged at once as well.
  out->Arm();
  return out;
}

void QuickAckStream::Arm() {
  sync::BasicLock lock(mu_);
  if (!socket_) return;
  const int on = 1;
  // Best effort: a failure only brings back the delayed acknowledgement.
  (void)::setsockopt(socket_.Get(), IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
}

Result<size_t> QuickAckStream::Read(std::span<uint8_t> buf) {
  auto n = ForwardingStream::Read(buf);
  if (n && *n > 0) Arm();
  return n;
}

qm::Error QuickAckStream::Close() {
  qm::Error err = ForwardingStream::Close();
  sync::BasicLock lock(mu_);
  // Our duplicate would otherwise keep the connection open after the stream's own close.
  socket_.Reset();
  return err;
}

std::pair<Schedule, Duration> filterAndFindSleepDuration(const Schedule& schedule,
                                                         const std::vector<std::string>& seen,
                                                         TimePoint now) {
  Schedule next;
  for (const std::string& addr : seen) {
    if (auto it = schedule.find(addr); it != schedule.end()) next[addr] = it->second;
  }
  Duration sleep = std::chrono::seconds(60);
  for (const auto& [addr, when] : next) {
    sleep = std::min(sleep, when - now);
  }
  return {std::move(next), sleep};
}

}  // namespace qm::connections::internal
