// The audit service: every event of the bus as one JSON line in a file of its own.
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "diagnostics.h"
#include "quillmere.h"
#include "util/unique_fd.h"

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

std::string auditLine(const events::Event& ev) {
  nlohmann::ordered_json j;
  if (ev.Type == events::ConfigSaved) {
    events::Event copy = ev;
    copy.Data = redactConfig(ev.Data);
    to_json(j, copy);
  } else {
    to_json(j, ev);
  }
  std::string text = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // These three bytes only occur inside strings in JSON text, so escaping them everywhere
  // keeps the line valid and safe to paste into a web page.
  std::string out;
  out.reserve(text.size() + 1);
  for (char c : text) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out += c;
    }
  }
  out += '\n';
  return out;
}

auditService::auditService(std::shared_ptr<osutil::Writer> w, events::Logger& bus)
    : w_(std::move(w)), bus_(bus) {}

namespace {

// Events taken off the subscription wait here for the writer. The bus drops what does not fit
// in a subscription's small queue, so the reading side only moves events; encoding and writing
// happen on a thread of their own, and a burst or a slow write is absorbed here instead.
class EventQueue {
 public:
  static constexpr size_t kLimit = 1 << 16;
  void Push(events::Event ev) {
    std::lock_guard lock(mu_);
    if (events_.size() >= kLimit) return;  // the disk has fallen far behind
    events_.push_back(std::move(ev));
    cv_.notify_one();
  }
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_one();
  }
  // Everything queued; empty once closed and drained.
  std::vector<events::Event> Take() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !events_.empty() || closed_; });
    std::vector<events::Event> out(std::make_move_iterator(events_.begin()),
                                   std::make_move_iterator(events_.end()));
    events_.clear();
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<events::Event> events_;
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
  std::jthread writer([&] {
    std::string batch;
    for (;;) {
      auto evs = queue.Take();
      if (evs.empty()) return;
      batch.clear();
      for (const auto& ev : evs) {
        try {
          batch += auditLine(ev);
        } catch (const std::exception&) {
          // An event that cannot be encoded is skipped.
        }
      }
      (void)w_->Write(batch);
    }
  });
  struct CloseQueue {
    EventQueue& q;
    ~CloseQueue() { q.Close(); }
  } closeQueue{queue};
  if (!startedClosed_.exchange(true)) started_.Close();

  for (bool done = false; !done;) {
    Select({
        Recv(sub->C(),
             [&](std::optional<events::Event> ev) {
               if (!ev) {
                 done = true;
                 return;
               }
               queue.Push(std::move(*ev));
               // Take whatever else is waiting before going back to sleep.
               while (auto more = sub->C().TryRecv()) queue.Push(std::move(*more));
             }),
        Recv(stop_, [&](std::optional<std::monostate>) { done = true; }),
    });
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
