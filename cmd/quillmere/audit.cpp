// The audit service: every event of the bus as one JSON line in a file of its own.
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

#include "diagnostics.h"
#include "quillmere.h"
#include "util/unique_fd.h"
#include "util/utils.h"

namespace qm::cmd {

const std::string kSecretMark = "--redacted--";

events::Data redactConfig(const events::Data& cfg) {
  events::Data out = cfg;
  if (!out.is_object()) return out;
  auto gui = out.find("gui");
  if (gui == out.end() || !gui->is_object()) return out;
  for (const char* key : {"apiKey", "password"}) {
    if (gui->contains(key)) (*gui)[key] = kSecretMark;
  }
  return out;
}

namespace {

// These three bytes only occur inside strings in JSON text, so escaping them everywhere keeps
// the line valid and safe to paste into a web page. Escapes the text of out from start on.
void escapeHTMLCharacters(std::string& out, size_t start) {
  size_t specials = 0;
  for (size_t i = start; i < out.size(); i++) {
    char c = out[i];
    if (c == '<' || c == '>' || c == '&') specials++;
  }
  if (specials == 0) return;
  // Each escape is five bytes longer than its character: move the text from the back.
  size_t from = out.size();
  out.resize(out.size() + 5 * specials);
  size_t to = out.size();
  while (from > start) {
    char c = out[--from];
    if (c == '<' || c == '>' || c == '&') {
      const char* esc = c == '<' ? "\\u003c" : c == '>' ? "\\u003e" : "\\u0026";
      to -= 6;
      out.replace(to, 6, esc, 6);
    } else {
      out[--to] = c;
    }
  }
}

}  // namespace

auditBatch::auditBatch()
    : json_(nlohmann::detail::output_adapter<char, std::string>(text_), ' ',
            nlohmann::json::error_handler_t::replace) {}

void auditBatch::Add(const events::Event& ev) {
  const size_t start = text_.size();
  try {
    fmt::format_to(std::back_inserter(text_),
                   R"({{"id":{},"globalID":{},"time":"{}","type":"{}","data":)", ev.SubscriptionID,
                   ev.GlobalID, FormatRFC3339Nano(ev.Time), events::String(ev.Type));
    if (ev.Type == events::ConfigSaved) {
      json_.dump(redactConfig(ev.Data), false, false, 0);
    } else {
      json_.dump(ev.Data, false, false, 0);
    }
    text_ += "}\n";
    escapeHTMLCharacters(text_, start);
  } catch (const std::exception&) {
    text_.resize(start);
  }
}

std::string auditLine(const events::Event& ev) {
  auditBatch b;
  b.Add(ev);
  return b.Text();
}

auditService::auditService(std::shared_ptr<osutil::Writer> w, events::Logger& bus,
                           std::chrono::milliseconds gather)
    : w_(std::move(w)), bus_(bus), gather_(gather) {}

namespace {

// 64 events' worth at 20,000 a second is 3.2 ms.
constexpr std::chrono::microseconds kNap{500};

// Events taken off the subscription wait here for the writer. The bus drops what does not fit
// in a subscription's small queue, so the reading side only moves events; encoding and writing
// happen on a thread of their own, and a burst or a slow write is absorbed here instead.
class EventQueue {
 public:
  static constexpr size_t kLimit = 1 << 16;
  // Enough lines for one write: the writer does not wait for more.
  static constexpr size_t kBatch = 1024;

  void Push(events::Event ev) {
    std::lock_guard lock(mu_);
    if (events_.size() >= kLimit) return;  // the disk has fallen far behind
    events_.push_back(std::move(ev));
    // The writer waits either for a first event or for a full batch; any other wake-up
    // would only send it back to sleep.
    if (events_.size() == 1 || events_.size() == kBatch) cv_.notify_one();
  }
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_one();
  }
  // Waits for an event, then up to gather for more (a full batch or Close ends that wait at
  // once), and swaps everything queued into out, which must be empty. False once closed and
  // drained.
  bool Take(std::vector<events::Event>& out, std::chrono::milliseconds gather) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !events_.empty() || closed_; });
    if (!closed_ && gather.count() > 0) {
      cv_.wait_for(lock, gather, [&] { return closed_ || events_.size() >= kBatch; });
    }
    out.swap(events_);
    return !out.empty() || !closed_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // Swapped with the writer's emptied batch, so both keep their room: no allocation per event.
  std::vector<events::Event> events_;
  bool closed_ = false;
};

}  // namespace

void auditService::Serve() {
  struct OnExit {
    auditService* s;
    ~OnExit() {
      if (!s->stopClosed_.exchange(true)) s->stopped_.Close();
    }
  } onExit{this};
  auto sub = bus_.Subscribe(events::AllEvents);
  struct Unsub {
    events::Logger& bus;
    std::shared_ptr<events::Subscription> sub;
    ~Unsub() { bus.Unsubscribe(sub); }
  } unsub{bus_, sub};

  EventQueue queue;
  // Gathering the events of a few milliseconds into one write costs the audit file that much
  // delay and saves a write and a wake-up per event.
  std::jthread writer([&] {
    std::vector<events::Event> batch;
    auditBatch lines;
    while (queue.Take(batch, gather_)) {
      lines.Clear();
      for (const auto& ev : batch) lines.Add(ev);
      batch.clear();
      if (!lines.Text().empty()) (void)w_->Write(lines.Text());
    }
  });
  struct CloseQueue {
    EventQueue& q;
    ~CloseQueue() { q.Close(); }
  } closeQueue{queue};
  if (!startedClosed_.exchange(true)) started_.Close();

  // Moves what waits in the subscription's queue; true when it found anything. A closed queue
  // (the subscription was removed) ends the service.
  bool done = false;
  auto drain = [&] {
    bool any = false, closed = false;
    while (auto more = sub->C().TryRecv(&closed)) {
      queue.Push(std::move(*more));
      any = true;
    }
    if (closed) done = true;
    return any;
  };
  auto onStop = [&](std::optional<std::monostate>) {
    // What was published before the stop is still written.
    drain();
    done = true;
  };
  while (!done) {
    bool busy = false;
    Select({
        Recv(sub->C(),
             [&](std::optional<events::Event> ev) {
               if (!ev) {
                 done = true;
                 return;
               }
               queue.Push(std::move(*ev));
               drain();
               busy = true;
             }),
        Recv(stop_, onStop),
    });
    // While events keep coming, look again after a short nap instead of waiting for each one:
    // the publisher then only queues, and this thread wakes once for all that came meanwhile.
    // The nap is far shorter than the time that fills the queue at the rates the service must
    // keep up with; the first nap that finds nothing goes back to waiting.
    while (busy && !done) {
      Select({Recv(stop_, onStop), Timeout(kNap)});
      if (!done) busy = drain();
    }
  }
}

void auditService::Stop() {
  if (!stopRequested_.exchange(true)) stop_.Close();
}

void auditService::WaitForStart() { (void)started_.Recv(); }
void auditService::WaitForStop() { (void)stopped_.Recv(); }

namespace {

// The error of the failed call op, with the system's words for errno in lower case.
Error errnoError(const std::string& op) {
  int e = errno;
  std::string text = std::strerror(e);
  if (!text.empty()) text[0] = char(std::tolower(static_cast<unsigned char>(text[0])));
  return Error::FromErrno(e, op + ": " + text);
}

class FileWriter final : public osutil::Writer {
 public:
  explicit FileWriter(util::UniqueFd fd) : fd_(std::move(fd)) {}
  using Writer::Write;
  std::pair<size_t, Error> Write(std::span<const uint8_t> p) override {
    size_t done = 0;
    while (done < p.size()) {
      ssize_t n = ::write(fd_.Get(), p.data() + done, p.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return {done, errnoError("write")};
      }
      done += size_t(n);
    }
    return {done, {}};
  }

 private:
  util::UniqueFd fd_;
};

}  // namespace

void startAuditing(Supervisor& sup) {
  std::string name = timestampedLoc("auditLog");
  util::UniqueFd fd(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) l.Fatalln("Audit:", Error::PathError("open", name, errno).message());
  auto svc = std::make_shared<auditService>(std::make_shared<FileWriter>(std::move(fd)));
  sup.Add(svc);
  svc->WaitForStart();
  l.Infoln("Audit log in", name);
}

}  // namespace qm::cmd
