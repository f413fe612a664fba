// The relay dialer: a session with the device through its relay, then TLS over it.
#include "connections/internal/internal.h"
#include "connections/internal/relay.h"
#include "dialer/dialer.h"
#include "relay/client/client.h"

namespace qm::connections::internal {

namespace {

// Sets the program's TCP options on a session stream.
qm::Error SetOptions(Stream& s) {
  // Only an FdStream has a descriptor to set options on; another kind of stream is left alone and
  // counts as success.
  if (auto* fs = dynamic_cast<FdStream*>(&s)) return dialer::SetTCPOptions(fs->fd());
  return {};
}

class RelayDialer final : public GenericDialer {
 public:
  RelayDialer(std::shared_ptr<config::Wrapper> cfg, std::shared_ptr<tlsutil::Config> tls,
              Clock& clock)
      : cfg_(std::move(cfg)), tls_(std::move(tls)), clock_(clock) {}

  // Asks the relay for an invitation to the device, joins the session it names and runs TLS over
  // that. A failing step ends the dial with its error, and the session or connection opened so far
  // is closed.
  Result<IntermediateConnection> Dial(const DeviceID& device, const URL& url,
                                      std::stop_token stop) override {
    auto inv = relay::client::GetInvitationFromRelay(url, device, tls_->settings().certificates,
                                                     kRelayTimeout);
    if (!inv) return Unexpected(inv.error());
    // The stop token is looked at here and during the handshake; a stop during the invitation
    // request takes effect once that call returns.
    if (stop.stop_requested()) return Unexpected(qm::Error("dial cancelled"));
    auto session = relay::client::JoinSession(*inv);
    if (!session) return Unexpected(session.error());
    if (qm::Error err = SetOptions(**session)) {
      (void)(*session)->Close();
      return Unexpected(err);
    }
    auto stream = QuickAckStream::Wrap(std::move(*session));
    // The invitation, not the direction of the dial, decides who is the TLS server, so a dialer
    // may well take the server's part. The listener reads the same flag of its own invitation.
    auto tls = inv->ServerSocket ? tlsutil::Conn::Server(tls_, std::move(stream))
                                 : tlsutil::Conn::Client(tls_, std::move(stream));
    if (!tls) return Unexpected(tls.error());
    std::shared_ptr<tlsutil::Conn> conn(std::move(*tls));
    qm::Error err;
    {
      // Closing the connection makes a blocked handshake fail. If the stop was already requested,
      // the callback runs right in this constructor. The inner block ends the registration before
      // conn can be handed out, so a later stop no longer closes it.
      std::stop_callback on_stop(stop, [&] { (void)conn->Close(); });
      err = tlsTimedHandshake(*conn, clock_);
    }
    if (err) {
      (void)conn->Close();
      return Unexpected(err);
    }
    return IntermediateConnection{conn, "Relay (Client)", kRelayPriority};
  }

  Duration RedialFrequency() override {
    // Read at every call, so a change applies at the next redial.
    return std::chrono::minutes(cfg_->Options().RelayReconnectIntervalM);
  }

 private:
  std::shared_ptr<config::Wrapper> cfg_;
  std::shared_ptr<tlsutil::Config> tls_;
  Clock& clock_;
};

class RelayDialerFactory final : public DialerFactory {
 public:
  bool Enabled(const config::Configuration& cfg) override { return cfg.Options.RelaysEnabled; }
  std::shared_ptr<GenericDialer> New(std::shared_ptr<config::Wrapper> cfg,
                                     std::shared_ptr<tlsutil::Config> tls, Clock& clock) override {
    return std::make_shared<RelayDialer>(std::move(cfg), std::move(tls), clock);
  }
  int Priority() override { return kRelayPriority; }
  std::string String() override { return "Relay Dialer"; }
};

}  // namespace

std::shared_ptr<DialerFactory> NewRelayDialerFactory() {
  return std::make_shared<RelayDialerFactory>();
}

}  // namespace qm::connections::internal
