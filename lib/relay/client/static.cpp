// The client of one relay: one TLS connection kept open to receive invitations.
#include <thread>

#include "relay/client/internal/internal.h"
#include "relay/client/internal/session.h"
#include "sync/annotations.h"
#include "sync/sync.h"
#include "util/format.h"

namespace qm::relay::client::internal {

namespace {

using Message = protocol::Message;

// Serve connects, joins the relay and then loops on the calling thread, while a second thread does
// nothing but read messages and pass them over a channel. Except for that reading, the joined
// connection is handled from the loop. Each way out, be it a stop, a timeout or a protocol error,
// closes the connection, which makes the reader fail; its error is what finally ends the loop.
// mut_ guards the state that Stop and the getters see from other threads.
class staticClient final : public RelayClient {
 public:
  staticClient(util::URL uri, std::shared_ptr<tlsutil::Config> config,
               std::optional<Chan<SessionInvitation>> invitations, Clock::Duration timeout,
               Clock& clock)
      : uri_(std::make_shared<const util::URL>(std::move(uri))),
        closeInvitationsOnFinish_(!invitations.has_value()),
        config_(std::move(config)),
        connectTimeout_(timeout),
        clock_(clock),
        mut_(sync::NewRWMutex()),
        invitations_(invitations.value_or(Chan<SessionInvitation>())) {}

  void Serve() override {
    // Copies of a Chan refer to the same channel, so Stop reaches these through stop_ and
    // stopped_. They are new for each run because a closed channel stays closed.
    Chan<std::monostate> stop;
    Chan<std::monostate> stopped;
    Chan<SessionInvitation> invitations;
    bool early_stop = false;
    {
      sync::WriteLock lock(*mut_);
      // The early stop is only noted here; the return comes after exit is set up, so that even
      // this run resets serving_ and closes its channels.
      if (stop_pending_) {
        stop_pending_ = false;
        early_stop = true;
      }
      serving_ = true;
      stop_ = stop;
      stopped_ = stopped;
      stop_given_ = false;
      invitations = invitations_;
    }
    bool joined = false;
    // Declared before the reader thread and so destroyed after it: when stopped closes and Stop
    // wakes, the reader has already been joined.
    struct Exit {
      staticClient* self;
      const bool& joined;
      Chan<std::monostate>& stopped;
      ~Exit() {
        if (joined) l().Infof("Disconnected from relay %s://%s", self->uri_->Scheme, self->uri_->Host);
        stopped.Close();
        sync::WriteLock lock(*self->mut_);
        self->serving_ = false;
        if (self->closeInvitationsOnFinish_) {
          self->invitations_.Close();
          self->invitations_ = Chan<SessionInvitation>();
        }
      }
    } exit{this, joined, stopped};
    if (early_stop) {
      l().Debugln(String(), "stopping");
      return;
    }

    auto conn = connect();
    if (!conn) {
      l().Infof("Could not connect to relay %s: %s", uri_->String(), conn.error());
      setError(conn.error());
      return;
    }
    // Shared because the reader thread holds its own reference to the connection.
    std::shared_ptr<tlsutil::Conn> c = std::move(*conn);
    l().Debugln(String(), "connected", c->RemoteAddr());

    if (qm::Error err = join(*c)) {
      (void)c->Close();
      l().Infof("Could not join relay %s: %s", uri_->String(), err);
      setError(err);
      return;
    }
    // The deadline set in connect also covers the join. It must go now, or the idle connection
    // would fail once it passed; from here the message timer watches for silence.
    c->SetDeadline(Stream::kNoDeadline);
    l().Infof("Joined relay %s://%s", uri_->Scheme, uri_->Host);
    joined = true;
    const protocol::Bytes relay_ip = RemoteIP(c->RemoteAddr());
    {
      sync::WriteLock lock(*mut_);
      // Set before the reader starts, since the errors case uses it to tell a lost connection from
      // one closed on purpose.
      connected_ = true;
    }

    Chan<Message> messages;
    // Room for one error lets the reader leave its last word and exit without waiting for the
    // loop.
    Chan<qm::Error> errors(1);
    // Ends only when a read fails, so something has to close the connection before this thread can
    // be joined. Until then the loop keeps taking messages, or the reader would stay blocked in
    // Send.
    std::jthread reader([c, messages, errors] {
      for (;;) {
        auto msg = protocol::ReadMessage(*c);
        if (!msg) {
          errors.Send(msg.error());
          return;
        }
        messages.Send(std::move(*msg));
      }
    });

    Timer timeout(kMessageTimeout, clock_);
    // Once seen, the stop signal (always ready) is replaced by one that never fires, so the
    // loop waits quietly for the reader to end.
    Chan<std::monostate> stop_case = stop;
    auto on_stop = [&] {
      l().Debugln(String(), "stopping");
      setError({});
      disconnect(*c);
      stop_case = Chan<std::monostate>();
    };
    bool done = false;
    while (!done) {
      // Neither messages nor errors is ever closed, so the optionals received from them hold a
      // value.
      Select({
          Recv(messages,
               [&](std::optional<Message> msg) {
                 // Any message counts as a sign of life, not just a Ping.
                 timeout.Reset(kMessageTimeout);
                 l().Debugf("%s received message %s", String(), protocol::MessageKind(*msg));
                 handle(*c, std::move(*msg), relay_ip, invitations, stop_case, on_stop);
               }),
          Recv(stop_case, [&](auto) { on_stop(); }),
          Recv(timeout.C(),
               [&](auto) {
                 // The loop does not end here. disconnect clears connected_, so the read error
                 // that follows leaves "timed out" in place.
                 l().Debugln(String(), "timed out");
                 disconnect(*c);
                 setError(qm::Error("timed out"));
               }),
          Recv(errors,
               [&](std::optional<qm::Error> err) {
                 sync::WriteLock lock(*mut_);
                 // Still connected means nothing here asked for the close, so the read error is
                 // the real cause and is recorded. Otherwise err_ already holds the outcome of
                 // whatever disconnected.
                 if (connected_) {
                   (void)c->Close();
                   connected_ = false;
                   l().Infof("Disconnecting from relay %s due to error: %s", uri_->String(), *err);
                   err_ = *err;
                 }
                 done = true;
               }),
      });
    }
    timeout.Stop();
  }

  // May be called by several threads at once; each waits for the run to end. It must not be called
  // from the thread running Serve, which would then wait for itself.
  void Stop() override {
    Chan<std::monostate> stop;
    Chan<std::monostate> stopped;
    bool give = false;
    {
      sync::WriteLock lock(*mut_);
      if (!serving_) {
        // Remembered, so that a Serve about to start ends at once instead of running on.
        stop_pending_ = true;
        return;
      }
      // Decided under the lock, so that exactly one caller per run closes the channel.
      give = !stop_given_;
      stop_given_ = true;
      stop = stop_;
      stopped = stopped_;
    }
    if (give) stop.Close();
    (void)stopped.Recv();
  }

  std::string String() const override {
    return Sprintf("StaticClient:%p@%s", static_cast<const void*>(this), uri_->String());
  }

  qm::Error Error() const override {
    sync::ReadLock lock(*mut_);
    return err_;
  }
  Chan<SessionInvitation> Invitations() const override {
    sync::ReadLock lock(*mut_);
    return invitations_;
  }
  // Zero until a first dial has succeeded; after that, the time of the latest successful dial.
  Clock::Duration Latency() const override {
    sync::ReadLock lock(*mut_);
    return latency_;
  }
  // Needs no lock: uri_ is set in the constructor and never changes.
  URLPtr URI() const override { return uri_; }

  // True from a successful join until the connection is given up or lost, not during dialing or
  // the handshake.
  bool StatusOK() const {
    sync::ReadLock lock(*mut_);
    return connected_;
  }

 private:
  void setError(qm::Error err) {
    sync::WriteLock lock(*mut_);
    err_ = std::move(err);
  }

  // Hands back a connection that is past the handshake and validation but has not joined yet, with
  // its deadline still running.
  Result<std::unique_ptr<tlsutil::Conn>> connect() {
    if (uri_->Scheme != "relay") {
      return Unexpected(Errorf("Unsupported relay schema: %v", uri_->Scheme));
    }
    const auto start = std::chrono::steady_clock::now();
    auto raw = DialStream(uri_->Host, connectTimeout_);
    if (!raw) return Unexpected(raw.error());
    {
      sync::WriteLock lock(*mut_);
      // Measures the dial alone, without the TLS handshake.
      latency_ = std::chrono::steady_clock::now() - start;
    }
    // The timeout starts afresh after the dial: with 10 s, dialing may take up to 10 s, and the
    // handshake and join together another 10 s.
    auto tls = tlsutil::Conn::Client(config_, std::move(*raw));
    if (!tls) return Unexpected(tls.error());
    (*tls)->SetDeadline(std::chrono::steady_clock::now() + connectTimeout_);
    if (qm::Error err = performHandshakeAndValidation(**tls, *uri_)) {
      (void)(*tls)->Close();
      return Unexpected(err);
    }
    // The explicit move is needed because *tls is not a local variable by itself, and a unique_ptr
    // cannot be copied.
    return std::move(*tls);
  }

  // Sends one request and takes the very next message as the answer. Code 0 means joined; other
  // codes, a full relay and any other message become errors. Closing the connection is left to the
  // caller.
  qm::Error join(tlsutil::Conn& c) {
    if (qm::Error err = protocol::WriteMessage(c, protocol::JoinRelayRequest{})) return err;
    auto msg = protocol::ReadMessage(c);
    if (!msg) return msg.error();
    if (auto* r = std::get_if<protocol::Response>(&*msg)) {
      if (r->Code == 0) return {};
      return Errorf("Incorrect response code %d: %q", r->Code, r->Message);
    }
    if (std::holds_alternative<protocol::RelayFull>(*msg)) return qm::Error("relay full");
    return Errorf("protocol error: expecting response got %v", protocol::MessageString(*msg));
  }

  // Has no return value: a failure is stored in err_ and the connection closed, and Serve's loop
  // then ends through the reader's error.
  template <typename OnStop>
  void handle(tlsutil::Conn& c, Message msg, const protocol::Bytes& relay_ip,
              const Chan<SessionInvitation>& invitations, const Chan<std::monostate>& stop,
              OnStop& on_stop) {
    if (std::holds_alternative<protocol::Ping>(msg)) {
      if (qm::Error err = protocol::WriteMessage(c, protocol::Pong{})) {
        l().Infoln("Relay write:", err);
        setError(err);
        disconnect(c);
        return;
      }
      l().Debugln(String(), "sent pong");
    } else if (auto* inv = std::get_if<SessionInvitation>(&msg)) {
      // An invitation without a usable address, either empty or all zeros, means the relay itself,
      // so the address of this connection is filled in.
      if (inv->Address.empty() || Unspecified(inv->Address)) inv->Address = relay_ip;
      // Waits for the taker; a stop meanwhile drops the invitation.
      Select({Send(invitations, std::move(*inv)), Recv(stop, [&](auto) { on_stop(); })});
    } else if (std::holds_alternative<protocol::RelayFull>(msg)) {
      l().Infof("Disconnected from relay %s due to it becoming full.", uri_->String());
      setError(qm::Error("Relay full"));
      disconnect(c);
    } else {
      std::string text = protocol::MessageString(msg);
      l().Infof("Relay: protocol error: unexpected message %v", text);
      setError(Errorf("protocol error: unexpected message %v", text));
      disconnect(c);
    }
  }

  // Clearing connected_ marks the read error that Close provokes as expected. It takes mut_, so
  // callers must not hold it.
  void disconnect(tlsutil::Conn& c) {
    l().Debugln(String(), "disconnecting");
    {
      sync::WriteLock lock(*mut_);
      connected_ = false;
    }
    (void)c.Close();
  }

  const URLPtr uri_;
  // True only when the constructor was given no channel and made its own.
  const bool closeInvitationsOnFinish_;
  std::shared_ptr<tlsutil::Config> config_;
  const Clock::Duration connectTimeout_;
  Clock& clock_;

  std::unique_ptr<sync::RWMutex> mut_;
  Chan<SessionInvitation> invitations_ GUARDED_BY(*mut_);
  qm::Error err_ GUARDED_BY(*mut_);
  bool connected_ GUARDED_BY(*mut_) = false;
  Clock::Duration latency_ GUARDED_BY(*mut_) = Clock::Duration::zero();
  bool serving_ GUARDED_BY(*mut_) = false;
  bool stop_pending_ GUARDED_BY(*mut_) = false;
  bool stop_given_ GUARDED_BY(*mut_) = false;
  Chan<std::monostate> stop_ GUARDED_BY(*mut_);
  Chan<std::monostate> stopped_ GUARDED_BY(*mut_);
};

}  // namespace

// The certificates are used only to build the TLS configuration, and a failure there is reported
// at once. The connection itself is not tried until Serve.
Result<std::shared_ptr<RelayClient>> newStaticClient(const util::URL& uri,
                                                     std::vector<tlsutil::Certificate> certs,
                                                     std::optional<Chan<SessionInvitation>> inv,
                                                     Clock::Duration timeout, Clock& clock) {
  auto cfg = RelayConfig(certs);
  if (!cfg) return Unexpected(cfg.error());
  return std::shared_ptr<RelayClient>(
      std::make_shared<staticClient>(uri, std::move(*cfg), std::move(inv), timeout, clock));
}

}  // namespace qm::relay::client::internal
