// The relay listener: a relay client keeps this device reachable; each invitation becomes a
// session with TLS over it, queued for admission.
#include "connections/internal/internal.h"
#include "connections/internal/relay.h"
#include "dialer/dialer.h"
#include "relay/client/client.h"

namespace qm::connections::internal {

namespace {

using relay::client::RelayClient;
using relay::client::SessionInvitation;
using relay::client::URLPtr;

// One listen address served through a relay client. Serve owns the client's thread and handles
// invitations one after another; Stop and the getters may come from other threads and share state
// with it under mut_.
class RelayListener final : public GenericListener {
 public:
  RelayListener(URL uri, std::shared_ptr<tlsutil::Config> tls, Chan<IntermediateConnection> conns,
                std::shared_ptr<ListenerFactory> factory, Clock& clock)
      : uri_(std::move(uri)),
        tls_(std::move(tls)),
        conns_(std::move(conns)),
        factory_(std::move(factory)),
        clock_(clock),
        mut_(sync::NewRWMutex()) {}

  void Serve() override {
    // Each run gets a channel of its own, because a closed one stays closed and would end the next
    // run at once.
    Chan<std::monostate> stop;
    {
      sync::WriteLock lock(*mut_);
      err_ = {};
      serving_ = true;
      stop_ = stop;
      // A Stop that came while nothing was served is carried over into this run and used up, so it
      // ends one run and not the one after.
      stop_given_ = stop_pending_;
      stop_pending_ = false;
    }
    // Declared before the client's thread and so destroyed after it: serving_ turns false only
    // once that thread is joined, on whichever path Serve returns.
    struct Exit {
      RelayListener* self;
      ~Exit() {
        sync::WriteLock lock(*self->mut_);
        self->serving_ = false;
      }
    } exit{this};
    if (StopGiven()) return;

    auto made = relay::client::NewClient(uri_, tls_->settings().certificates, std::nullopt,
                                         kRelayTimeout, relay::client::Options{.clock = &clock_});
    if (!made) {
      {
        // The lock is released before logging; Error() reports this failure until the next Serve
        // clears it.
        sync::WriteLock lock(*mut_);
        err_ = made.error();
      }
      l().Warnln("listen (BEP/relay):", made.error());
      return;
    }
    std::shared_ptr<RelayClient> client = *made;
    Chan<SessionInvitation> invitations = client->Invitations();
    // The thread holds its own reference to the client. The jthread joins when Serve returns, so
    // the client's Serve must have ended or be ending by then.
    std::jthread serving([client] { client->Serve(); });
    bool stop_now = false;
    {
      sync::WriteLock lock(*mut_);
      client_ = client;
      // Storing the client and reading the flag under one lock closes the gap: either Stop finds
      // client_, or this run finds stop_given_.
      stop_now = stop_given_;
    }
    // A Stop that came before the client was stored has found nothing to stop.
    if (stop_now) client->Stop();
    // The starting point for spotting a change. It is null while a pool client has no relay yet,
    // so the first relay found later counts as a change too.
    URLPtr noted = client->URI();

    Timer poll(kRelayURIPoll, clock_);
    bool done = false;
    while (!done) {
      // Restarted on each round, so the poll fires ten seconds after the last event and steady
      // invitations put it off.
      poll.Reset(kRelayURIPoll);
      Select({
          Recv(invitations,
               [&](std::optional<SessionInvitation> inv) {
                 // An empty value means the client closed its channel, either after Stop or
                 // because its Serve ended by itself; both end this loop.
                 if (!inv) {
                   done = true;
                   return;
                 }
                 handleInvitation(*inv, stop);
               }),
          Recv(poll.C(),
               [&](auto) {
                 URLPtr now = client->URI();
                 if (now != noted) {
                   noted = now;
                   // Called without mut_, so a subscriber can ask for the addresses, which takes
                   // that lock.
                   notifier_.notifyAddressesChanged(*this);
                 }
               }),
      });
    }
    poll.Stop();
  }

  // May come before, during or after a run, and more than once. Without a run it is only noted for
  // the next Serve; within one it closes the stop channel and stops the client.
  void Stop() override {
    std::shared_ptr<RelayClient> client;
    Chan<std::monostate> stop;
    bool give = false;
    {
      sync::WriteLock lock(*mut_);
      if (!serving_) {
        stop_pending_ = true;
        return;
      }
      // Only the first Stop of a run closes the channel; repeated ones still reach the client.
      give = !stop_given_;
      stop_given_ = true;
      stop = stop_;
      client = client_;
    }
    // Wakes a handleInvitation that waits for admission; without it Serve could stay blocked there
    // and not see the invitation channel end.
    if (give) stop.Close();
    // Its Serve ends and closes the invitation channel, which ends ours.
    if (client) client->Stop();
  }

  std::string String() const override { return uri_.String(); }
  qm::Error Error() const override {
    sync::ReadLock lock(*mut_);
    // A failure to make the client comes before the state of the client, which may be left over
    // from an earlier run.
    if (err_) return err_;
    if (client_) return client_->Error();
    return {};
  }
  std::shared_ptr<ListenerFactory> Factory() const override { return factory_; }
  std::vector<URL> LANAddresses() const override { return Addresses(); }
  std::vector<URL> WANAddresses() const override { return Addresses(); }
  void OnAddressesChanged(Callback cb) override { notifier_.OnAddressesChanged(std::move(cb)); }
  URL URI() const override { return uri_; }

 private:
  bool StopGiven() {
    sync::ReadLock lock(*mut_);
    return stop_given_;
  }

  // Copies the pointer under the lock and asks the client outside it. No client yet, or a client
  // without a relay, gives an empty list; otherwise there is one URL, the relay in use.
  std::vector<URL> Addresses() const {
    std::shared_ptr<RelayClient> client;
    {
      sync::ReadLock lock(*mut_);
      client = client_;
    }
    if (!client) return {};
    URLPtr u = client->URI();
    if (!u) return {};
    return {*u};
  }

  // Runs on the Serve thread, so the next invitation waits until this one is admitted, dropped or
  // failed. Failures are logged and do not touch err_: one bad peer must not make the listener
  // look broken.
  void handleInvitation(const SessionInvitation& inv, const Chan<std::monostate>& stop) {
    auto session = relay::client::JoinSession(inv);
    if (!session) {
      l().Infoln("Joining relay session (BEP/relay):", session.error());
      return;
    }
    if (auto* fs = dynamic_cast<FdStream*>(session->get())) {
      // Unlike in the dialer, failing options are only logged and the session goes on.
      if (qm::Error err = dialer::SetTCPOptions(fs->fd())) l().Infoln(err);
    }
    auto stream = QuickAckStream::Wrap(std::move(*session));
    auto tls = inv.ServerSocket ? tlsutil::Conn::Server(tls_, std::move(stream))
                                : tlsutil::Conn::Client(tls_, std::move(stream));
    if (!tls) {
      l().Infoln("TLS handshake (BEP/relay):", tls.error());
      return;
    }
    std::shared_ptr<tlsutil::Conn> conn(std::move(*tls));
    if (qm::Error err = tlsTimedHandshake(*conn, clock_)) {
      (void)conn->Close();
      l().Infoln("TLS handshake (BEP/relay):", err);
      return;
    }
    // Waits for the admission loop; a stop meanwhile drops the connection.
    bool handed = false;
    Select({Send(conns_, IntermediateConnection{conn, "Relay (Server)", kRelayPriority},
                 [&] { handed = true; }),
            Recv(stop)});
    // If the stop won the select, nobody else owns the connection, so it is closed here.
    if (!handed) (void)conn->Close();
  }

  const URL uri_;
  std::shared_ptr<tlsutil::Config> tls_;
  Chan<IntermediateConnection> conns_;
  std::shared_ptr<ListenerFactory> factory_;
  Clock& clock_;
  onAddressesChangedNotifier notifier_;

  std::unique_ptr<sync::RWMutex> mut_;
  qm::Error err_ GUARDED_BY(*mut_);
  // Kept after Serve returns, so addresses and the last error can still be read between runs.
  std::shared_ptr<RelayClient> client_ GUARDED_BY(*mut_);
  bool serving_ GUARDED_BY(*mut_) = false;
  // A Stop that found no run; the next Serve moves it into stop_given_.
  bool stop_pending_ GUARDED_BY(*mut_) = false;
  bool stop_given_ GUARDED_BY(*mut_) = false;
  Chan<std::monostate> stop_ GUARDED_BY(*mut_);
};

// New passes shared_from_this() to each listener, so the factory must itself be held by a
// shared_ptr; the listener then keeps it alive.
class RelayListenerFactory final : public ListenerFactory,
                                   public std::enable_shared_from_this<RelayListenerFactory> {
 public:
  bool Enabled(const config::Configuration& cfg) override { return cfg.Options.RelaysEnabled; }
  // The configuration and the NAT service are ignored: a relay listener needs no mapped port, and
  // its null arguments in the tests are fine for that reason.
  std::shared_ptr<GenericListener> New(const URL& url, std::shared_ptr<config::Wrapper>,
                                       std::shared_ptr<tlsutil::Config> tls,
                                       Chan<IntermediateConnection> conns,
                                       std::shared_ptr<NATService>, Clock& clock) override {
    return std::make_shared<RelayListener>(url, std::move(tls), std::move(conns),
                                           shared_from_this(), clock);
  }
};

}  // namespace

std::shared_ptr<ListenerFactory> NewRelayListenerFactory() {
  return std::make_shared<RelayListenerFactory>();
}

}  // namespace qm::connections::internal
