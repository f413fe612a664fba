#include "api/server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <vector>

#include "api/log.h"

namespace qm::api {

namespace {

namespace asio = boost::asio;
using boost::system::error_code;

// A qm::Stream as a synchronous Beast stream.
struct StreamAdapter {
  Stream* s;

  template <class Buffers>
  size_t read_some(const Buffers& bufs, error_code& ec) {
    ec = {};
    for (auto b : boost::beast::buffers_range_ref(bufs)) {
      if (b.size() == 0) continue;
      auto n = s->Read(std::span(static_cast<uint8_t*>(b.data()), b.size()));
      if (!n) {
        ec = n.error().Is(ErrEOF) ? error_code(asio::error::eof)
                                  : error_code(asio::error::connection_aborted);
        return 0;
      }
      return *n;
    }
    return 0;
  }
  template <class Buffers>
  size_t read_some(const Buffers& bufs) {
    error_code ec;
    size_t n = read_some(bufs, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
  // The pieces go out in one write: header and body written apart would wait for the
  // peer's delayed acknowledgement of the first.
  template <class Buffers>
  size_t write_some(const Buffers& bufs, error_code& ec) {
    ec = {};
    std::vector<uint8_t> all;
    all.reserve(boost::asio::buffer_size(bufs));
    for (auto b : boost::beast::buffers_range_ref(bufs)) {
      auto p = static_cast<const uint8_t*>(b.data());
      all.insert(all.end(), p, p + b.size());
    }
    if (Error err = s->Write(all)) {
      ec = asio::error::connection_aborted;
      return 0;
    }
    return all.size();
  }
  template <class Buffers>
  size_t write_some(const Buffers& bufs) {
    error_code ec;
    size_t n = write_some(bufs, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }
};

constexpr size_t kBodyLimit = 16 << 20;  // configuration bodies are the largest
// Browsers with many cookies for 127.0.0.1 send large headers.
constexpr uint32_t kHeaderLimit = 64 << 10;

}  // namespace

namespace internal {

HangupWatcher::HangupWatcher() : wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

HangupWatcher::~HangupWatcher() {
  if (thread_.joinable()) {
    thread_.request_stop();
    wake();
    thread_.join();
  }
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void HangupWatcher::wake() {
  uint64_t one = 1;
  if (wake_fd_ >= 0) (void)!::write(wake_fd_, &one, sizeof one);
}

uint64_t HangupWatcher::Add(int fd, std::stop_source src) {
  std::lock_guard g(mu_);
  if (all_stopped_) {
    src.request_stop();
    return 0;
  }
  uint64_t id = next_id_++;
  entries_.emplace(id, Entry{fd, std::move(src)});
  if (!thread_.joinable()) thread_ = std::jthread([this](std::stop_token st) { run(st); });
  wake();
  return id;
}

void HangupWatcher::Remove(uint64_t id) {
  std::lock_guard g(mu_);
  if (entries_.erase(id) > 0) wake();
}

void HangupWatcher::StopAll() {
  std::lock_guard g(mu_);
  all_stopped_ = true;
  for (auto& [_, e] : entries_) e.src.request_stop();
  entries_.clear();
  wake();
}

void HangupWatcher::run(std::stop_token stop) {
  std::vector<pollfd> fds;
  std::vector<uint64_t> ids;
  while (!stop.stop_requested()) {
    fds.assign(1, pollfd{wake_fd_, POLLIN, 0});
    ids.assign(1, 0);
    {
      std::lock_guard g(mu_);
      for (auto& [id, e] : entries_) {
        // Only the hang-up counts: bytes the client sends meanwhile wait for the next request.
        fds.push_back(pollfd{e.fd, POLLRDHUP, 0});
        ids.push_back(id);
      }
    }
    int n = ::poll(fds.data(), fds.size(), -1);
    if (n < 0) continue;
    if (fds[0].revents & POLLIN) {
      uint64_t v;
      (void)!::read(wake_fd_, &v, sizeof v);
    }
    std::lock_guard g(mu_);
    for (size_t i = 1; i < fds.size(); i++) {
      if (!(fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL))) continue;
      auto it = entries_.find(ids[i]);
      if (it == entries_.end()) continue;
      it->second.src.request_stop();
      entries_.erase(it);
    }
  }
}

}  // namespace internal

struct HTTPServer::Conn {
  std::unique_ptr<Stream> raw;  // the accepted socket, closed to end the connection
  Stream* stream = nullptr;     // what requests are read from (raw or the TLS layer over it)
  std::atomic<bool> busy{false};
};

HTTPServer::HTTPServer(Handler handler, std::shared_ptr<tlsutil::Config> tls,
                       HTTPServerOptions opts)
    : handler_(std::move(handler)), tls_(std::move(tls)), opts_(std::move(opts)) {
  if (!opts_.spawn)
    opts_.spawn = [](ThreadSet& set, std::function<void()> fn) { set.Go(std::move(fn)); };
}

HTTPServer::~HTTPServer() {
  Shutdown();
  threads_.JoinAll();
}

size_t HTTPServer::Running() const {
  std::lock_guard g(mu_);
  return conns_.size();
}

Error HTTPServer::Serve(tlsutil::Listener& lis) {
  constexpr auto kFirstPause = std::chrono::milliseconds(5);
  auto pause = kFirstPause;
  for (;;) {
    {
      // At the cap, later clients wait in the listen queue until a connection ends.
      std::unique_lock g(mu_);
      cv_.wait(g, [&] { return closing_ || conns_.size() < opts_.max_conns; });
      if (closing_) return ErrClosed;
    }
    auto conn = lis.Accept();
    if (!conn) {
      int e = conn.error().Errno();
      if (e != EMFILE && e != ENFILE) return conn.error();
      // Out of descriptors: the queue keeps the client, and the pause keeps this loop from
      // spinning until a connection ends.
      l().Debugln("accept:", conn.error(), "- retrying in", pause.count(), "ms");
      std::unique_lock g(mu_);
      cv_.wait_for(g, pause, [&] { return closing_.load(); });
      pause = std::min(pause * 2, opts_.max_accept_pause);
      continue;
    }
    pause = kFirstPause;
    auto c = std::make_shared<Conn>();
    c->raw = std::move(*conn);
    std::lock_guard g(mu_);
    if (closing_) {
      (void)c->raw->Close();
      continue;
    }
    conns_.insert(c);
    try {
      opts_.spawn(threads_, [this, c] { serveConn(c); });
    } catch (const std::exception& e) {
      l().Warnf("GUI connection from %s dropped: %q", c->raw->RemoteAddr(), e.what());
      conns_.erase(c);
      (void)c->raw->Close();
    }
  }
}

void HTTPServer::Shutdown() {
  hangups_.StopAll();
  std::unique_lock g(mu_);
  closing_ = true;
  cv_.notify_all();
  for (auto& c : conns_)
    if (!c->busy) (void)c->raw->Close();
  if (cv_.wait_for(g, opts_.shutdown_grace, [&] { return conns_.empty(); })) return;
  // A handler that still writes to a client that does not read gets a write error now; one
  // that computes ends with its own work, on a socket that no one can use any more.
  for (auto& c : conns_) (void)c->raw->Close();
}

void HTTPServer::serveConn(std::shared_ptr<Conn> c) {
  try {
    serveRequests(*c);
  } catch (const std::exception& e) {
    // A fault in one connection ends that connection, never the process.
    l().Warnf("GUI connection from %s: %q", c->raw->RemoteAddr(), e.what());
  } catch (...) {
    l().Warnf("GUI connection from %s: unknown exception", c->raw->RemoteAddr());
  }
  (void)c->raw->Close();
  std::lock_guard g(mu_);
  conns_.erase(c);
  cv_.notify_all();
}

void HTTPServer::serveRequests(Conn& conn) {
  Conn* c = &conn;
  std::unique_ptr<Stream> owned;  // the connection as requests see it
  bool is_tls = false;
  // Tell TLS from plain by the first byte, here rather than in the accept loop, so a silent
  // client holds up only its own thread.
  {
    std::vector<uint8_t> first(1);
    c->raw->SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(1));
    auto n = c->raw->Read(first);
    c->raw->SetReadDeadline(Stream::kNoDeadline);
    // A client silent for that second is served as plain HTTP under the read time-out.
    if (!n && n.error().Is(ErrTimeout)) first.clear();
    if (n || first.empty()) {
      is_tls = n && first[0] == 0x16;
      // The socket stays with c->raw for closing; the wrapper reads through a borrowed view.
      struct Borrowed final : Stream {
        Stream* s;
        explicit Borrowed(Stream* x) : s(x) {}
        Result<size_t> Read(std::span<uint8_t> b) override { return s->Read(b); }
        Error Write(std::span<const uint8_t> d) override { return s->Write(d); }
        void SetReadDeadline(TimePoint d) override { s->SetReadDeadline(d); }
        void SetWriteDeadline(TimePoint d) override { s->SetWriteDeadline(d); }
        Error Close() override { return s->Close(); }
        std::string LocalAddr() const override { return s->LocalAddr(); }
        std::string RemoteAddr() const override { return s->RemoteAddr(); }
      };
      owned = std::make_unique<tlsutil::UnionedConnection>(std::make_unique<Borrowed>(c->raw.get()),
                                                           first);
      if (is_tls) {
        auto t = tlsutil::Conn::Server(tls_, std::move(owned));
        if (t) owned = std::move(*t);
      }
    }
  }
  if (owned) {
    c->stream = owned.get();
    StreamAdapter s{c->stream};
    boost::beast::flat_buffer buf;
    std::string remote = c->raw->RemoteAddr();
    while (!closing_) {
      c->stream->SetReadDeadline(std::chrono::steady_clock::now() + opts_.read_timeout);
      http::request_parser<http::string_body> parser;
      parser.body_limit(kBodyLimit);
      parser.header_limit(kHeaderLimit);
      error_code ec;
      http::read(s, buf, parser, ec);
      if (ec) {
        bool http_fault = ec.category() == make_error_code(http::error::bad_target).category() &&
                          ec != http::error::end_of_stream && ec != http::error::partial_message;
        if (http_fault) {
          Response w;
          if (ec == http::error::body_limit) {
            PlainError(w, 413, "Request Entity Too Large");
          } else {
            PlainError(w, 400, "Bad Request");
          }
          w.msg.keep_alive(false);
          w.msg.prepare_payload();
          http::write(s, w.msg, ec);
        }
        break;
      }
      c->busy = true;
      c->stream->SetReadDeadline(Stream::kNoDeadline);
      Request r;
      r.msg = parser.release();
      r.tls = is_tls;
      r.remote = remote;
      r.closing = &closing_;
      r.ParseTarget();
      // The client's hang-up is watched only once a handler asks for it.
      std::stop_source gone;
      uint64_t watch = 0;
      bool watching = false;
      r.gone = [&]() {
        if (!watching) {
          watching = true;
          if (auto* fs = dynamic_cast<FdStream*>(c->raw.get())) {
            watch = hangups_.Add(fs->fd(), gone);
          } else if (closing_) {
            gone.request_stop();
          }
        }
        return gone.get_token();
      };
      const unsigned version = r.msg.version();
      const bool head = r.msg.method() == http::verb::head;
      bool want_keep = r.msg.keep_alive();
      bool write_failed = false;
      auto writeRaw = [&](std::string_view data) {
        if (write_failed || data.empty()) return !write_failed;
        if (Error err = c->stream->Write(
                std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size())))
          write_failed = true;
        return !write_failed;
      };
      auto writeChunk = [&](std::string_view data) {
        if (data.empty() || head) return !write_failed;
        if (version < 11) return writeRaw(data);
        char size[32];
        int n = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
        std::string chunk(size, static_cast<size_t>(n));
        chunk.append(data);
        chunk += "\r\n";
        return writeRaw(chunk);
      };
      Response w;
      w.writer = [&](Response& w, bool finish) -> bool {
        if (write_failed) return false;
        if (w.state_ == Response::State::kBuffered && finish) {
          w.msg.version(version);
          w.msg.keep_alive(want_keep && !closing_);
          int st = w.Status();
          if (st == 204 || st == 304 || (st >= 100 && st < 200)) {
            w.msg.body().clear();
          } else {
            w.msg.content_length(w.msg.body().size());
          }
          error_code wec;
          if (head) {
            http::response_serializer<http::string_body> sr{w.msg};
            http::write_header(s, sr, wec);
          } else {
            http::write(s, w.msg, wec);
          }
          if (wec) write_failed = true;
          w.sent_bytes_ += static_cast<int64_t>(w.msg.body().size());
          w.msg.body().clear();
          w.state_ = Response::State::kFinished;
          return !write_failed;
        }
        if (w.state_ == Response::State::kBuffered) {
          w.msg.version(version);
          if (version >= 11) {
            w.msg.keep_alive(want_keep && !closing_);
            w.msg.chunked(true);
          } else {
            w.msg.keep_alive(false);
          }
          std::string body = std::move(w.msg.body());
          w.msg.body().clear();
          error_code wec;
          http::response_serializer<http::string_body> sr{w.msg};
          http::write_header(s, sr, wec);
          if (wec) write_failed = true;
          w.state_ = Response::State::kStreaming;
          w.sent_bytes_ += static_cast<int64_t>(body.size());
          writeChunk(body);
        } else {
          std::string body = std::move(w.msg.body());
          w.msg.body().clear();
          w.sent_bytes_ += static_cast<int64_t>(body.size());
          writeChunk(body);
        }
        if (finish) {
          if (version >= 11 && !head) writeRaw("0\r\n\r\n");
          w.state_ = Response::State::kFinished;
        }
        return !write_failed;
      };
      // A handler that throws fails its request alone: an answer not yet begun becomes a 500,
      // one already begun is cut off, and the connection ends after it either way.
      bool handler_failed = false;
      auto failed = [&](const char* what) {
        handler_failed = true;
        l().Warnf("GUI request %s %q failed: %q", std::string(r.Method()), std::string(r.Target()),
                  what);
        if (w.state_ != Response::State::kBuffered) return;
        w.msg = {};
        PlainError(w, 500, "Internal Server Error");
      };
      try {
        handler_(r, w);
      } catch (const std::exception& e) {
        failed(e.what());
      } catch (...) {
        failed("unknown exception");
      }
      if (handler_failed && w.state_ == Response::State::kStreaming) write_failed = true;
      if (w.state_ != Response::State::kFinished) {
        if (handler_failed) want_keep = false;
        w.writer(w, true);
      }
      if (watching && watch != 0) hangups_.Remove(watch);
      bool keep = w.msg.keep_alive() && !write_failed && !closing_ && !handler_failed;
      if (write_failed) ec = asio::error::connection_aborted;
      c->busy = false;
      if (ec || !keep) break;
    }
  }
  (void)c->raw->Close();
}

}  // namespace qm::api
