/*
 * Runs a relay inside the test process on two loopback ports, and a small HTTP server beside it.
 * Each port has an accept thread, and each accepted connection gets a worker: protocol workers do
 * TLS and answer messages, session workers read one join and then copy bytes to their partner. A
 * ConnectRequest links the two by filing one Session under two fresh keys and sending a key to
 * each side. mu_ guards the shared maps, streams and options; write_mu keeps messages to one peer
 * whole. Shutdown closes listeners and streams before it joins the workers.
 */
#include "relay/testrelay/testrelay.h"

#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "dialer/addr.h"
#include "rand/rand.h"
#include "testing/tempdir.h"
#include "util/format.h"
#include "util/unique_fd.h"

namespace qm::relay::testrelay {

namespace pr = relay::protocol;

// A device on the protocol port. Its own worker and joined_ share it, so another thread can send
// to it while that worker is blocked in a read.
struct TestRelay::Peer {
  std::shared_ptr<tlsutil::Conn> conn;
  qm::protocol::DeviceID id;
  // Held for a whole message, because invitations written by other peers' workers can coincide
  // with this peer's own answers.
  std::mutex write_mu;
};

// The two connections of one session. The index is the side: whoever presents keys[0] owns
// streams[0]. The keys are filled before the session enters sessions_; the other fields are used
// under mu_.
struct TestRelay::Session {
  std::vector<uint8_t> keys[2];
  std::shared_ptr<Stream> streams[2];
  bool paired = false;
  int finished = 0;  // directions whose copy has ended
};

namespace {

int PortOf(const std::string& addr) {
  auto hp = dialer::SplitHostPort(addr);
  if (!hp) throw std::runtime_error("test relay: bad address " + addr);
  return std::stoi(hp->second);
}

// Makes a header alone, with a type and length of the caller's choice, which WriteMessage does not
// offer.
std::vector<uint8_t> Header(int32_t type, int32_t length) {
  pr::header h{pr::kMagic, type, length};
  return h.MustMarshalXDR();
}

// A second owner of a stream that open_ also holds, for the APIs that take a unique_ptr.
struct SharedStream final : Stream {
  std::shared_ptr<Stream> s;
  explicit SharedStream(std::shared_ptr<Stream> x) : s(std::move(x)) {}
  Result<size_t> Read(std::span<uint8_t> b) override { return s->Read(b); }
  Error Write(std::span<const uint8_t> d) override { return s->Write(d); }
  void SetReadDeadline(TimePoint t) override { s->SetReadDeadline(t); }
  void SetWriteDeadline(TimePoint t) override { s->SetWriteDeadline(t); }
  Error Close() override { return s->Close(); }
  std::string LocalAddr() const override { return s->LocalAddr(); }
  std::string RemoteAddr() const override { return s->RemoteAddr(); }
};

// Looks through SharedStream wrappers down to the stream that owns a descriptor. Other streams
// give -1, and Copy then skips the shutdown.
int FdOf(Stream& s) {
  if (auto* shared = dynamic_cast<SharedStream*>(&s)) return FdOf(*shared->s);
  auto* fs = dynamic_cast<FdStream*>(&s);
  return fs != nullptr ? fs->fd() : -1;
}

// Copies until from ends, then ends the other stream's sending side through to_fd, a
// descriptor of that stream's socket of the copier's own.
void Copy(Stream& from, Stream& to, const util::UniqueFd& to_fd) {
  std::vector<uint8_t> buf(256 * 1024);
  for (;;) {
    // End of stream and a failed read end the copy alike; the reason is not passed on.
    auto n = from.Read(buf);
    if (!n) break;
    if (to.Write(std::span<const uint8_t>(buf.data(), *n))) break;
  }
  // Shuts just the sending side, so the partner sees the end of this direction while the opposite
  // one can go on delivering.
  if (to_fd.Get() >= 0) ::shutdown(to_fd.Get(), SHUT_WR);
}

}  // namespace

TestRelay::TestRelay(Options options) : options_(std::move(options)) {
  {
    // The directory is needed just while the certificate is made; the scope ends its life once
    // cert_ holds the result.
    qm::testing::TempDir dir("qmrelay");
    auto cert = tlsutil::NewCertificate(dir / "cert.pem", dir / "key.pem", "relay", 0);
    if (!cert) throw std::runtime_error("test relay certificate: " + cert.error().message());
    cert_ = *cert;
  }
  id_ = qm::protocol::NewDeviceID(cert_.Leaf());
  tlsutil::Settings s;
  s.certificates = {cert_};
  if (options_.alpn) s.next_protos = {"bep-relay"};
  // A peer's device ID is derived from its certificate, so the relay has to ask for one. A client
  // that sends none keeps the default ID.
  s.request_client_cert = true;
  s.session_tickets = false;
  auto cfg = tlsutil::NewConfig(s);
  if (!cfg) throw std::runtime_error("test relay TLS: " + cfg.error().message());
  tls_ = *cfg;

  // Port 0 lets the system choose a free port, so several relays can run at once; the numbers are
  // read back below.
  auto p = tlsutil::Listen("tcp4", "127.0.0.1:0");
  auto q = tlsutil::Listen("tcp4", "127.0.0.1:0");
  if (!p || !q) throw std::runtime_error("test relay: cannot listen");
  protocol_ln_ = std::move(*p);
  session_ln_ = std::move(*q);
  protocol_port_ = PortOf(protocol_ln_->Addr());
  session_port_ = PortOf(session_ln_->Addr());
  // The threads start last because they use the listeners, tls_ and the ports set above.
  protocol_accept_ = std::thread([this] { AcceptLoop(*protocol_ln_, true); });
  session_accept_ = std::thread([this] { AcceptLoop(*session_ln_, false); });
}

TestRelay::~TestRelay() {
  (void)protocol_ln_->Close();
  (void)session_ln_->Close();
  // A closed listener ends its accept loop. Joining both loops first means that no connection can
  // be added while the workers are collected.
  protocol_accept_.join();
  session_accept_.join();
  std::vector<Worker> threads;
  {
    std::lock_guard lock(mu_);
    // Releases session workers that wait for a partner; closing the streams ends the reads in
    // which the others are blocked.
    closing_ = true;
    for (auto& s : open_) (void)s->Close();
    // Moved out so that the joins run without mu_, which workers take on their way out; joining
    // under the lock could deadlock.
    threads = std::move(threads_);
  }
  changed_.notify_all();
  for (auto& t : threads) t.thread.join();
}

std::string TestRelay::URL() const { return URLWithoutID() + "?id=" + id_.String(); }
std::string TestRelay::URLWithoutID() const {
  return Sprintf("relay://127.0.0.1:%d/", protocol_port_);
}

void TestRelay::SetJoinAnswer(JoinAnswer a) {
  std::lock_guard lock(mu_);
  options_.join = a;
}
void TestRelay::SetRequesterIsServer(bool v) {
  std::lock_guard lock(mu_);
  options_.requester_is_server = v;
}

bool TestRelay::Joined(const qm::protocol::DeviceID& id) {
  std::lock_guard lock(mu_);
  return joined_.contains(id);
}

bool TestRelay::WaitJoined(const qm::protocol::DeviceID& id, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // An earlier join returns at once. On timeout the condition is tested a last time, and that
  // value is the result.
  return changed_.wait_for(lock, timeout, [&] { return joined_.contains(id); });
}

bool TestRelay::Send(const qm::protocol::DeviceID& id, const pr::Message& msg) {
  // Copied under mu_ and written to after its release, so a slow peer does not hold up the whole
  // relay, and the object stays alive if the peer is dropped meanwhile.
  std::shared_ptr<Peer> p;
  {
    std::lock_guard lock(mu_);
    auto it = joined_.find(id);
    if (it == joined_.end()) return false;
    p = it->second;
  }
  return WriteTo(*p, msg);
}

void TestRelay::DropAll() {
  std::lock_guard lock(mu_);
  // Closing ends each peer's read loop. When that worker comes to remove its entry, it finds none,
  // or one of a newer connection that it leaves alone.
  for (auto& [id, p] : joined_) (void)p->conn->Close();
  joined_.clear();
}

bool TestRelay::WriteTo(Peer& p, const pr::Message& msg) {
  std::lock_guard lock(p.write_mu);
  return !pr::WriteMessage(*p.conn, msg);
}

bool TestRelay::WriteRaw(Peer& p, const std::vector<uint8_t>& bytes) {
  std::lock_guard lock(p.write_mu);
  return !p.conn->Write(bytes);
}

void TestRelay::Spawn(std::function<void()> fn) {
  std::vector<Worker> finished;
  {
    std::lock_guard lock(mu_);
    // The destructor has already taken threads_ by then, so a thread added now would not be
    // joined.
    if (closing_) return;
    // Threads that have ended are joined here, so a long benchmark does not pile them up.
    for (auto it = threads_.begin(); it != threads_.end();) {
      if (it->done->load()) {
        finished.push_back(std::move(*it));
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
    // A count of 1 means that open_ is the last owner and the worker is done with the stream. One
    // whose worker has yet to start is kept, because the accept loop or the worker's function
    // still holds a reference.
    std::erase_if(open_, [](const std::shared_ptr<Stream>& st) { return st.use_count() == 1; });
    // Shared by the thread and its Worker entry, since the entry can move within the vector while
    // the thread runs.
    auto done = std::make_shared<std::atomic<bool>>(false);
    threads_.push_back(Worker{std::thread([fn = std::move(fn), done] {
                                fn();
                                done->store(true);
                              }),
                              done});
  }
  // Joined without mu_. The flag is set after fn has returned, so the wait is short.
  for (auto& w : finished) w.thread.join();
}

void TestRelay::AcceptLoop(tlsutil::Listener& ln, bool protocol_port) {
  for (;;) {
    auto c = ln.Accept();
    if (!c) {
      // A timeout leaves the listener usable; another error, such as the one after closing, ends
      // the loop.
      if (c.error().Is(ErrTimeout)) continue;
      return;
    }
    std::shared_ptr<Stream> s(std::move(*c));
    {
      std::lock_guard lock(mu_);
      if (closing_) return;
      // Listed before the worker starts, so that the destructor can close the stream and unblock
      // it.
      open_.push_back(s);
    }
    Spawn([this, s, protocol_port] {
      auto mine = std::make_unique<SharedStream>(s);
      if (protocol_port) {
        ServeProtocol(std::move(mine));
      } else {
        ServeSession(std::move(mine));
      }
    });
  }
}

void TestRelay::ServeProtocol(std::unique_ptr<Stream> raw) {
  auto tls = tlsutil::Conn::Server(tls_, std::move(raw));
  if (!tls) return;
  auto peer = std::make_shared<Peer>();
  peer->conn = std::move(*tls);
  // The ten seconds cover the handshake alone; after it a joined peer may stay silent for any
  // length of time.
  peer->conn->SetDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(10));
  if (peer->conn->Handshake()) {
    (void)peer->conn->Close();
    return;
  }
  peer->conn->SetDeadline(Stream::kNoDeadline);
  auto st = peer->conn->State();
  if (!st.peer_certificates.empty()) peer->id = qm::protocol::NewDeviceID(st.peer_certificates[0]);

  for (;;) {
    auto msg = pr::ReadMessage(*peer->conn);
    if (!msg) break;
    if (std::holds_alternative<pr::JoinRelayRequest>(*msg)) {
      JoinAnswer answer;
      {
        // Read afresh for each join, so SetJoinAnswer also affects peers that are already
        // connected.
        std::lock_guard lock(mu_);
        answer = options_.join;
      }
      switch (answer) {
        case JoinAnswer::kOK:
          // The answer goes out before the peer enters joined_, so an invitation from another
          // thread cannot overtake it. If the write fails, the peer is not entered.
          if (!WriteTo(*peer, pr::Response{0, "success"})) break;
          {
            std::lock_guard lock(mu_);
            joined_[peer->id] = peer;
          }
          changed_.notify_all();
          break;
        case JoinAnswer::kCode1: (void)WriteTo(*peer, pr::Response{1, "x"}); break;
        case JoinAnswer::kRelayFull: (void)WriteTo(*peer, pr::RelayFull{}); break;
        case JoinAnswer::kSilent: break;
        case JoinAnswer::kUnknownType: {
          // A type that ReadMessage does not know, followed by the four body bytes it announces,
          // so a reader can skip it and carry on.
          auto bytes = Header(8, 4);
          bytes.insert(bytes.end(), 4, 0);
          (void)WriteRaw(*peer, bytes);
          break;
        }
        case JoinAnswer::kHugeBody: {
          // 70 * 1024 is 71680, above kMaxBodyLength at 65536, so ReadMessage refuses the message
          // from its header.
          auto bytes = Header(pr::messageTypeResponse, 70 * 1024);
          bytes.resize(bytes.size() + 70 * 1024);
          (void)WriteRaw(*peer, bytes);
          break;
        }
      }
    } else if (auto* req = std::get_if<pr::ConnectRequest>(&*msg)) {
      connect_requests_++;
      std::shared_ptr<Peer> target;
      bool requester_server;
      pr::Bytes address;
      auto session = std::make_shared<Session>();
      // Each side gets a random key of its own, from which ServeSession later tells the sides
      // apart.
      for (auto& k : session->keys) {
        k.resize(32);
        rand::Read(k);
      }
      {
        std::lock_guard lock(mu_);
        requester_server = options_.requester_is_server;
        address = options_.invitation_address;
        // An ID of another length cannot be converted and is answered like a device that has not
        // joined.
        if (req->ID.size() == 32) {
          auto it = joined_.find(qm::protocol::DeviceIDFromBytes(req->ID));
          if (it != joined_.end()) target = it->second;
        }
        // Filed before the invitations go out, because a peer may reach the session port as soon
        // as it has its key.
        if (target) {
          sessions_[session->keys[0]] = session;
          sessions_[session->keys[1]] = session;
        }
      }
      if (!target) {
        (void)WriteTo(*peer, pr::Response{1, "not connected"});
        continue;
      }
      // Each side receives the other's ID and its own key. The two ServerSocket values are
      // opposite, so exactly one side is told to be the TLS server.
      const auto& from = peer->id.bytes();
      const auto& to = target->id.bytes();
      uint16_t port = static_cast<uint16_t>(session_port_);
      (void)WriteTo(*target, pr::SessionInvitation{pr::Bytes(from.begin(), from.end()),
                                                    session->keys[1], address, port,
                                                    !requester_server});
      (void)WriteTo(*peer, pr::SessionInvitation{pr::Bytes(to.begin(), to.end()),
                                                  session->keys[0], address, port,
                                                  requester_server});
    } else if (std::holds_alternative<pr::Pong>(*msg)) {
      pongs_++;
    }
  }
  (void)peer->conn->Close();
  std::lock_guard lock(mu_);
  // A newer connection with the same ID may have replaced this one in joined_, and its entry has
  // to stay.
  if (auto it = joined_.find(peer->id); it != joined_.end() && it->second == peer) {
    joined_.erase(it);
  }
}

void TestRelay::ServeSession(std::unique_ptr<Stream> raw) {
  std::shared_ptr<Stream> s(std::move(raw));
  s->SetDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(10));
  auto msg = pr::ReadMessage(*s);
  // A failed read and a message of another kind are treated alike: the stream is closed without an
  // answer.
  auto* join = msg ? std::get_if<pr::JoinSessionRequest>(&*msg) : nullptr;
  if (join == nullptr) {
    (void)s->Close();
    return;
  }
  std::shared_ptr<Session> session;
  int side = 0;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(join->Key);
    if (it != sessions_.end()) {
      session = it->second;
      side = session->keys[0] == join->Key ? 0 : 1;
      // A key works for one connection. The partner's key is a separate entry and remains usable.
      sessions_.erase(it);
      if (session->streams[side]) session.reset();
    }
  }
  if (!session) {
    (void)pr::WriteMessage(*s, pr::Response{1, "no such session"});
    (void)s->Close();
    return;
  }
  // Sent before the stream is stored in the session; otherwise the partner's bytes could arrive
  // ahead of this response.
  if (pr::WriteMessage(*s, pr::Response{0, "success"})) {
    (void)s->Close();
    return;
  }
  s->SetDeadline(Stream::kNoDeadline);
  std::shared_ptr<Stream> other;
  util::UniqueFd to_fd;
  {
    std::unique_lock lock(mu_);
    session->streams[side] = s;
    // The first side to arrive waits up to ten seconds; the second marks the session as paired and
    // wakes it.
    if (session->streams[1 - side]) {
      session->paired = true;
      sessions_paired_++;
      changed_.notify_all();
    } else {
      changed_.wait_for(lock, std::chrono::seconds(10),
                        [&] { return session->paired || closing_; });
    }
    // The wait timed out or the relay is closing. The stream is withdrawn under the lock, so a
    // late partner does not pair with a closed connection.
    if (!session->paired) {
      session->streams[side].reset();
      (void)s->Close();
      return;
    }
    other = session->streams[1 - side];
    // Taken while the other stream is surely open: by the end of the copy it may be closed
    // (the relay's end closes every stream), and its descriptor number in use elsewhere.
    if (!closing_) {
      if (int fd = FdOf(*other); fd >= 0) to_fd = util::UniqueFd(::dup(fd));
    }
  }
  // Carries one direction, from this connection to its partner; the partner's worker carries the
  // other.
  Copy(*s, *other, to_fd);
  // The two directions run on two threads; the second to finish closes both streams.
  bool last = false;
  {
    std::lock_guard lock(mu_);
    // Counted under mu_, so exactly one worker sees 2. Closing after the first would cut off bytes
    // still moving the other way.
    last = ++session->finished == 2;
  }
  if (last) {
    (void)s->Close();
    (void)other->Close();
  }
}

// Serves one connection at a time and gives the configured reply whatever was requested.
PoolServer::PoolServer(int status, std::string body) : status_(status), body_(std::move(body)) {
  auto ln = tlsutil::Listen("tcp4", "127.0.0.1:0");
  if (!ln) throw std::runtime_error("pool server: cannot listen");
  ln_ = std::move(*ln);
  thread_ = std::thread([this] {
    for (;;) {
      auto c = ln_->Accept();
      if (!c) {
        if (c.error().Is(ErrTimeout)) continue;
        return;
      }
      requests_++;
      (*c)->SetDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(5));
      std::string req;
      uint8_t buf[4096];
      // Reads up to the blank line that ends an HTTP request head. A failed read also leaves the
      // loop, and the reply is attempted all the same.
      while (req.find("\r\n\r\n") == std::string::npos) {
        auto n = (*c)->Read(buf);
        if (!n) break;
        req.append(reinterpret_cast<char*>(buf), *n);
      }
      std::string out;
      {
        // The reply is built under the lock and sent after it, so SetBody and SetLocation do not
        // wait for a slow client.
        std::lock_guard lock(mu_);
        out = Sprintf("HTTP/1.1 %d X\r\nContent-Length: %d\r\nConnection: close\r\n", status_,
                      body_.size());
        if (!location_.empty()) out += "Location: " + location_ + "\r\n";
        out += "\r\n" + body_;
      }
      (void)(*c)->Write(std::span(reinterpret_cast<const uint8_t*>(out.data()), out.size()));
      (void)(*c)->Close();
    }
  });
}

PoolServer::~PoolServer() {
  (void)ln_->Close();
  // The thread returns only when Accept fails with something other than a timeout, so the listener
  // has to be closed first.
  thread_.join();
}

std::string PoolServer::URL() const { return "dynamic+http://" + ln_->Addr() + "/endpoint"; }

void PoolServer::SetBody(std::string body) {
  std::lock_guard lock(mu_);
  body_ = std::move(body);
}

// An empty location leaves the Location header out of later replies.
void PoolServer::SetLocation(std::string location) {
  std::lock_guard lock(mu_);
  location_ = std::move(location);
}

}  // namespace qm::relay::testrelay
