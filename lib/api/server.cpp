#include "api/server.h"

#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>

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
        ec = n.error().Is(ErrEOF) ? error_code(asio::error::eof) : error_code(asio::error::connection_aborted);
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

}  // namespace

struct HTTPServer::Conn {
  std::unique_ptr<Stream> raw;  // the accepted socket, closed to end the connection
  Stream* stream = nullptr;     // what requests are read from (raw or the TLS layer over it)
  std::atomic<bool> busy{false};
};

HTTPServer::HTTPServer(Handler handler, std::shared_ptr<tlsutil::Config> tls,
                       std::chrono::milliseconds read_timeout)
    : handler_(std::move(handler)), tls_(std::move(tls)), read_timeout_(read_timeout) {}

HTTPServer::~HTTPServer() { Shutdown(); }

Error HTTPServer::Serve(tlsutil::Listener& l) {
  for (;;) {
    auto conn = l.Accept();
    if (!conn) return conn.error();
    auto c = std::make_shared<Conn>();
    c->raw = std::move(*conn);
    std::lock_guard g(mu_);
    if (closing_) {
      (void)c->raw->Close();
      continue;
    }
    conns_.insert(c);
    threads_.Go([this, c] { serveConn(c); });
  }
}

void HTTPServer::Shutdown() {
  std::unique_lock g(mu_);
  closing_ = true;
  for (auto& c : conns_)
    if (!c->busy) (void)c->raw->Close();
  cv_.wait(g, [&] { return conns_.empty(); });
  g.unlock();
  threads_.JoinAll();
}

void HTTPServer::serveConn(std::shared_ptr<Conn> c) {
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
      owned = std::make_unique<tlsutil::UnionedConnection>(std::make_unique<Borrowed>(c->raw.get()), first);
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
      c->stream->SetReadDeadline(std::chrono::steady_clock::now() + read_timeout_);
      http::request_parser<http::string_body> parser;
      parser.body_limit(kBodyLimit);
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
      Response w;
      handler_(r, w);
      bool keep = r.msg.keep_alive() && !closing_;
      w.msg.version(r.msg.version());
      w.msg.keep_alive(keep);
      int st = w.Status();
      if (st == 204 || st == 304 || (st >= 100 && st < 200)) {
        w.msg.body().clear();
      } else {
        w.msg.content_length(w.msg.body().size());
      }
      if (r.msg.method() == http::verb::head) {
        http::response_serializer<http::string_body> sr{w.msg};
        http::write_header(s, sr, ec);
      } else {
        http::write(s, w.msg, ec);
      }
      c->busy = false;
      if (ec || !keep) break;
    }
  }
  (void)c->raw->Close();
  owned.reset();
  std::lock_guard g(mu_);
  conns_.erase(c);
  cv_.notify_all();
}

}  // namespace qm::api
