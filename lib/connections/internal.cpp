#include "connections/internal/internal.h"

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
  if (n && bucket_) bucket_->Wait(static_cast<int64_t>(*n));
  return n;
}

Error LimitedWriter::Write(std::span<const uint8_t> data) {
  if (bucket_) bucket_->Wait(static_cast<int64_t>(data.size()));
  return writer_->Write(data);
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
