// The TCP transport: dialer and listener for "tcp", "tcp4" and "tcp6".
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "connections/internal/internal.h"
#include "dialer/dialer.h"
#include "tlsutil/listener.h"
#include "util/format.h"
#include "util/unique_fd.h"

namespace qm::connections::internal {

namespace {

using namespace std::chrono_literals;

// Bounds the connect in Dial, over all addresses of the host together; the TLS handshake that
// follows is not counted in it.
constexpr auto kDialTimeout = 10s;
// Stop does not interrupt a running Accept, so this is also how long the accept loop may take to
// notice a stop request.
constexpr auto kAcceptDeadline = 1s;
// After a failed accept (out of descriptors, say) the next one would fail at once as well: the
// loop pauses, longer after each failure in a row.
constexpr Duration kFirstAcceptPause = 5ms;
// Doubling from 5ms gives 10, 20, 40 and so on; the eighth failure in a row pauses 640ms, and the
// ninth, at 1280ms, is cut to this limit.
constexpr Duration kMaxAcceptPause = 1s;

// Resolves the host, then tries its addresses one after another in the order of the lookup. The
// first that connects wins; if none does, the error of the last one tried is returned. The timeout
// starts after the lookup and is shared by all the addresses.
Result<std::unique_ptr<Stream>> DirectDial(const std::string& network, const std::string& address,
                                           Duration timeout, std::stop_token stop) {
  auto hp = dialer::SplitHostPort(address);
  if (!hp) return Unexpected(Error(Sprintf("dial %s %s: %s", network, address, hp.error())));
  addrinfo hints{};
  // With AF_UNSPEC, plain "tcp" may get both IPv4 and IPv6 addresses to try.
  hints.ai_family = network == "tcp4" ? AF_INET : network == "tcp6" ? AF_INET6 : AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(hp->first.c_str(), hp->second.c_str(), &hints, &res);
  if (rc != 0 || res == nullptr) {
    return Unexpected(
        Error(Sprintf("dial %s %s: lookup %s: %s", network, address, hp->first, gai_strerror(rc))));
  }
  // Owns the lookup result, so each return below frees it; the loop walks it through the raw
  // pointer.
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> list(res, freeaddrinfo);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  Error last;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    // Non-blocking, so that connect returns at once with EINPROGRESS and the wait can be bounded
    // and cancelled below. A failed attempt closes its socket when the loop moves on.
    util::UniqueFd fd(
        ::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP));
    if (!fd) {
      last = Error::FromErrno(
          errno, Sprintf("dial %s %s: socket: %s", network, address, std::strerror(errno)));
      continue;
    }
    int err = 0;
    if (::connect(fd.Get(), ai->ai_addr, ai->ai_addrlen) != 0) {
      err = errno;
      if (err == EINPROGRESS) {
        // Assumed until poll reports something: running out of time leaves this value, while a
        // finished attempt overwrites it with the socket's own result, 0 on success.
        err = ETIMEDOUT;
        // Short polls so that a stop request is seen quickly.
        while (!stop.stop_requested()) {
          auto left = deadline - std::chrono::steady_clock::now();
          if (left <= Duration::zero()) break;
          // With 250ms left the polls last at most 100, 100 and 50ms. Rounding up matters at the
          // end: 0.4ms becomes 1 rather than 0, which would make poll return at once and the loop
          // spin.
          int ms = static_cast<int>(
              std::min<int64_t>(100, std::chrono::ceil<std::chrono::milliseconds>(left).count()));
          pollfd p{fd.Get(), POLLOUT, 0};
          // A refused connection wakes poll just as a completed one does, so only SO_ERROR tells
          // them apart. On 0 or an interrupted poll the loop works out the remaining time again.
          if (::poll(&p, 1, ms) > 0) {
            socklen_t len = sizeof err;
            ::getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &err, &len);
            break;
          }
        }
        // A stop request wins even over a connection that has just succeeded; the socket is then
        // closed with fd.
        if (stop.stop_requested()) err = ECANCELED;
      }
    }
    if (err == 0) {
      auto s = FdStream::New(std::move(fd));
      if (!s) return Unexpected(s.error());
      return std::unique_ptr<Stream>(std::move(*s));
    }
    std::string text = err == ETIMEDOUT ? "i/o timeout" : std::strerror(err);
    last = Error::FromErrno(err, Sprintf("dial %s %s: connect: %s", network, address, text));
    // Other errors, such as a refusal, go on to the next address with whatever time is left. If
    // the first address used up the whole timeout, the second is not tried.
    if (err == ECANCELED || std::chrono::steady_clock::now() >= deadline) break;
  }
  return Unexpected(last);
}

// The clock given here times only the handshake; the connect runs on the real steady clock. The
// clock is held by reference and must outlive the dialer.
class TCPDialer final : public GenericDialer {
 public:
  TCPDialer(std::shared_ptr<config::Wrapper> cfg, std::shared_ptr<tlsutil::Config> tls,
            Clock& clock)
      : cfg_(std::move(cfg)), tls_(std::move(tls)), clock_(clock) {}

  // Connects, then completes the TLS handshake before returning. The device ID is not used here,
  // so this method does not compare the peer with the device being dialed.
  Result<IntermediateConnection> Dial(const DeviceID&, const URL& url,
                                      std::stop_token stop) override {
    URL u = fixupPort(url);
    auto raw = DialTCP(u.Scheme, u.Host, kDialTimeout, stop);
    if (!raw) {
      l().Debugln(raw.error());
      return Unexpected(raw.error());
    }
    auto tls = tlsutil::Conn::Client(tls_, QuickAckStream::Wrap(std::move(*raw)));
    if (!tls) return Unexpected(tls.error());
    std::shared_ptr<tlsutil::Conn> conn(std::move(*tls));
    Error err;
    {
      // Closing the connection is what breaks off a handshake on a stop request. The inner scope
      // ends the callback's registration, waiting for it if it is running on another thread, so a
      // later stop request cannot close a connection already handed to the caller.
      std::stop_callback on_stop(stop, [&] { (void)conn->Close(); });
      err = tlsTimedHandshake(*conn, clock_);
    }
    if (err) {
      (void)conn->Close();
      return Unexpected(err);
    }
    return IntermediateConnection{conn, "TCP (Client)", kTCPPriority};
  }

  // Read from the configuration on each call rather than kept from construction.
  Duration RedialFrequency() override {
    return std::chrono::seconds(cfg_->Options().ReconnectIntervalS);
  }

 private:
  std::shared_ptr<config::Wrapper> cfg_;
  std::shared_ptr<tlsutil::Config> tls_;
  Clock& clock_;
};

class TCPDialerFactory final : public DialerFactory {
 public:
  bool Enabled(const config::Configuration&) override { return true; }
  std::shared_ptr<GenericDialer> New(std::shared_ptr<config::Wrapper> cfg,
                                     std::shared_ptr<tlsutil::Config> tls, Clock& clock) override {
    return std::make_shared<TCPDialer>(std::move(cfg), std::move(tls), clock);
  }
  int Priority() override { return kTCPPriority; }
  std::string String() override { return "TCP Dialer"; }
};

// Serve runs the listener on the caller's thread while the other methods may be called from
// elsewhere. stop_mu_ guards stopping and the current handshake, mut_ the error and the mapping;
// neither is taken here while the other is held. Serve uses weak_from_this, so the object must be
// owned by a shared_ptr.
class TCPListener final : public GenericListener, public std::enable_shared_from_this<TCPListener> {
 public:
  TCPListener(URL uri, std::shared_ptr<tlsutil::Config> tls, Chan<IntermediateConnection> conns,
              std::shared_ptr<ListenerFactory> factory, std::shared_ptr<NATService> nat,
              Clock& clock, ListenFunc listen)
      : listen_(std::move(listen)),
        uri_(fixupPort(uri)),
        tls_(std::move(tls)),
        conns_(std::move(conns)),
        factory_(std::move(factory)),
        nat_(std::move(nat)),
        clock_(clock),
        mut_(sync::NewRWMutex()) {}

  // Blocks until Stop, except when listening fails: then it returns at once and leaves the reason
  // for Error().
  void Serve() override {
    {
      sync::WriteLock lock(*mut_);
      err_ = {};
    }
    auto ln = listen_(uri_.Scheme, uri_.Host);
    if (!ln) {
      {
        sync::WriteLock lock(*mut_);
        err_ = ln.error();
      }
      l().Infoln("listen (BEP/tcp):", ln.error());
      return;
    }
    // The listener's own address, not the configured one: with port 0 in the URL, this holds the
    // port that was really assigned, which the NAT mapping needs.
    const std::string addr = (*ln)->Addr();
    l().Infof("TCP listener (%v) starting", addr);

    auto hp = dialer::SplitHostPort(addr);
    dialer::IP ip = hp ? dialer::ParseIP(hp->first).value_or(dialer::IP{}) : dialer::IP{};
    int port = hp ? std::atoi(hp->second.c_str()) : 0;
    std::shared_ptr<NATMapping> mapping = nat_->NewMapping("TCP", ip, port);
    // The NAT service calls this on its own task; it never runs after RemoveMapping below.
    mapping->OnChanged([weak = weak_from_this()] {
      // A weak pointer, because the listener holds the mapping: a strong one in its callback would
      // make the two keep each other alive.
      if (auto self = weak.lock()) self->notifier_.notifyAddressesChanged(*self);
    });
    {
      sync::WriteLock lock(*mut_);
      mapping_ = mapping;
    }
    // Whichever way the loop ends: the mapping goes, the line is written, the port is freed.
    struct Exit {
      // Holds references to locals of Serve, so it has to be declared after all of them in order
      // to be destroyed before them.
      TCPListener* self;
      const std::shared_ptr<NATMapping>& mapping;
      const std::string& addr;
      tlsutil::Listener& ln;
      ~Exit() {
        self->nat_->RemoveMapping(mapping);
        l().Infof("TCP listener (%v) shutting down", addr);
        (void)ln.Close();
      }
    } exit{this, mapping, addr, **ln};
    acceptLoop(**ln);
    // Declared after exit, so this lock is released before the mapping is removed, and a change
    // callback that reads WANAddresses can still get mut_. The local mapping keeps the object
    // alive for that removal.
    sync::WriteLock lock(*mut_);
    mapping_.reset();
  }

  // Only signals and does not wait for Serve to return. Closing stop_ wakes both the pause after a
  // failed accept and the wait to hand over a connection. Further calls do nothing.
  void Stop() override {
    std::lock_guard lock(stop_mu_);
    if (stopped_) return;
    stopped_ = true;
    // The raw pointer is valid here because acceptLoop clears it under this same lock before it
    // lets go of the connection.
    if (handshaking_ != nullptr) (void)handshaking_->Close();
    stop_.Close();
  }

  std::string String() const override { return uri_.String(); }
  // Holds a failure to listen only; failed accepts and handshakes are logged but not kept.
  qm::Error Error() const override {
    sync::ReadLock lock(*mut_);
    return err_;
  }
  std::shared_ptr<ListenerFactory> Factory() const override { return factory_; }
  std::vector<URL> LANAddresses() const override { return {uri_}; }
  std::vector<URL> WANAddresses() const override {
    std::vector<URL> out{uri_};
    sync::ReadLock lock(*mut_);
    if (!mapping_) return out;
    for (const NATAddress& a : mapping_->ExternalAddresses()) {
      URL u = uri_;
      u.Host = a.String();
      out.push_back(u);
      // An address without a specific host is already a wildcard entry, so it gets no second one.
      bool unspecified =
          a.ip.empty() || std::all_of(a.ip.begin(), a.ip.end(), [](uint8_t b) { return b == 0; });
      if (!unspecified) {
        URL any = uri_;
        any.Host = dialer::JoinHostPort("0.0.0.0", std::to_string(a.port));
        out.push_back(any);
      }
    }
    return out;
  }
  void OnAddressesChanged(Callback cb) override { notifier_.OnAddressesChanged(std::move(cb)); }
  URL URI() const override { return uri_; }

 private:
  bool Stopped() {
    std::lock_guard lock(stop_mu_);
    return stopped_;
  }

  // Handles one connection at a time, through handshake and handover, before accepting the next.
  // That is why a single handshaking_ pointer is enough.
  void acceptLoop(tlsutil::Listener& ln) {
    Duration pause = Duration::zero();
    for (;;) {
      // The deadline is a point in time, not a period, so it has to be set anew for each round.
      ln.SetDeadline(std::chrono::steady_clock::now() + kAcceptDeadline);
      auto c = ln.Accept();
      // Checked before the result, so that an accept that ends during a stop is not logged as a
      // failure, and a connection that still got in is closed.
      if (Stopped()) {
        if (c) (void)(*c)->Close();
        return;
      }
      if (!c) {
        // The regular wake-up to look for a stop, not a failure: it neither logs nor changes the
        // pause.
        if (c.error().Is(ErrTimeout)) continue;
        l().Warnln("Accepting connection (BEP/tcp):", c.error());
        pause =
            pause == Duration::zero() ? kFirstAcceptPause : std::min(pause * 2, kMaxAcceptPause);
        if (!SleepUnlessStopped(clock_, pause, stop_)) return;
        continue;
      }
      pause = Duration::zero();
      l().Debugln("connect from", (*c)->RemoteAddr());
      // Has to come before the stream is moved into its wrapper, while the descriptor is still
      // reachable. A failure is logged and the connection is used anyway.
      if (auto* fs = dynamic_cast<FdStream*>(c->get())) {
        if (qm::Error err = dialer::SetTCPOptions(fs->fd())) l().Infoln(err);
      }
      auto tls = tlsutil::Conn::Server(tls_, QuickAckStream::Wrap(std::move(*c)));
      if (!tls) {
        l().Infoln("TLS handshake (BEP/tcp):", tls.error());
        continue;
      }
      std::shared_ptr<tlsutil::Conn> conn(std::move(*tls));
      {
        std::lock_guard lock(stop_mu_);
        // Stop may have run since the check after Accept, when there was no handshake for it to
        // close. Testing and publishing under one lock leaves no gap: either this sees stopped_,
        // or Stop sees the pointer.
        if (stopped_) {
          (void)conn->Close();
          return;
        }
        handshaking_ = conn.get();
      }
      qm::Error err = tlsTimedHandshake(*conn, clock_);
      {
        std::lock_guard lock(stop_mu_);
        // From here on Stop leaves the connection alone, as it may soon belong to the receiver or
        // be gone.
        handshaking_ = nullptr;
      }
      // A handshake broken off by Stop also lands here; the next round then finds stopped_ set and
      // returns.
      if (err) {
        l().Infoln("TLS handshake (BEP/tcp):", err);
        (void)conn->Close();
        continue;
      }
      // Select waits until the connection is taken or stop_ is closed, and this flag tells which.
      // If it was not taken, nobody else will close the connection.
      bool handed = false;
      Select({Send(conns_, IntermediateConnection{conn, "TCP (Server)", kTCPPriority},
                   [&] { handed = true; }),
              Recv(stop_)});
      if (!handed) {
        (void)conn->Close();
        return;
      }
    }
  }

  const ListenFunc listen_;
  const URL uri_;
  std::shared_ptr<tlsutil::Config> tls_;
  Chan<IntermediateConnection> conns_;
  std::shared_ptr<ListenerFactory> factory_;
  std::shared_ptr<NATService> nat_;
  Clock& clock_;
  onAddressesChangedNotifier notifier_;

  std::mutex stop_mu_;
  // Never reset: if Serve is run again after Stop, it ends after its first Accept.
  bool stopped_ = false;
  tlsutil::Conn* handshaking_ = nullptr;  // the connection in its handshake, for Stop
  // Carries no values; closing it is the signal.
  Chan<std::monostate> stop_;

  std::unique_ptr<sync::RWMutex> mut_;
  std::shared_ptr<NATMapping> mapping_ GUARDED_BY(*mut_);
  qm::Error err_ GUARDED_BY(*mut_);
};

// New passes the factory itself to each listener, which keeps it alive, so the factory too must be
// owned by a shared_ptr.
class TCPListenerFactory final : public ListenerFactory,
                                 public std::enable_shared_from_this<TCPListenerFactory> {
 public:
  explicit TCPListenerFactory(ListenFunc listen) : listen_(std::move(listen)) {}
  bool Enabled(const config::Configuration&) override { return true; }
  std::shared_ptr<GenericListener> New(const URL& url, std::shared_ptr<config::Wrapper>,
                                       std::shared_ptr<tlsutil::Config> tls,
                                       Chan<IntermediateConnection> conns,
                                       std::shared_ptr<NATService> nat, Clock& clock) override {
    return std::make_shared<TCPListener>(url, std::move(tls), std::move(conns), shared_from_this(),
                                         std::move(nat), clock, listen_);
  }

 private:
  const ListenFunc listen_;
};

// Stands in for a dialer that is not available, keeping its name and priority. New returns null,
// so Enabled has to be asked first.
class DisabledDialerFactory final : public DialerFactory {
 public:
  DisabledDialerFactory(std::string name, int priority)
      : name_(std::move(name)), priority_(priority) {}
  bool Enabled(const config::Configuration&) override { return false; }
  std::shared_ptr<GenericDialer> New(std::shared_ptr<config::Wrapper>,
                                     std::shared_ptr<tlsutil::Config>, Clock&) override {
    return nullptr;
  }
  int Priority() override { return priority_; }
  std::string String() override { return name_; }

 private:
  std::string name_;
  int priority_;
};

class DisabledListenerFactory final : public ListenerFactory {
 public:
  bool Enabled(const config::Configuration&) override { return false; }
  std::shared_ptr<GenericListener> New(const URL&, std::shared_ptr<config::Wrapper>,
                                       std::shared_ptr<tlsutil::Config>,
                                       Chan<IntermediateConnection>, std::shared_ptr<NATService>,
                                       Clock&) override {
    return nullptr;
  }
};

}  // namespace

// The stop token reaches only the direct path; through a proxy, the timeout alone limits the dial.
Result<std::unique_ptr<Stream>> DialTCP(const std::string& network, const std::string& address,
                                        Duration timeout, std::stop_token stop) {
  if (!dialer::UsingProxy()) return DirectDial(network, address, timeout, stop);
  auto c = dialer::DialTimeout(network, address, timeout);
  if (!c) return Unexpected(c.error());
  // Release gives up the descriptor, so that only the new stream closes it.
  auto s = FdStream::New(c->Release());
  if (!s) return Unexpected(s.error());
  return std::unique_ptr<Stream>(std::move(*s));
}

// Adds the default port where the host has none: "host" and "host:" both become "host:" plus that
// port, and "host:80" stays. A host that is malformed in another way is returned unchanged, for
// the later dial or listen to report.
URL fixupPort(const URL& url) {
  URL out = url;
  const std::string port = std::to_string(kDefaultPort);
  auto hp = dialer::SplitHostPort(url.Host);
  if (!hp) {
    // Depends on the wording of SplitHostPort's error; if that text changes, hosts without a port
    // are no longer completed.
    if (hp.error().message().find("missing port") == std::string::npos) return out;
    std::string host = url.Host;
    // JoinHostPort is to get the bare host, as in the branch below, so the brackets around an IPv6
    // address come off first.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    }
    out.Host = dialer::JoinHostPort(host, port);
  } else if (hp->second.empty()) {
    out.Host = dialer::JoinHostPort(hp->first, port);
  }
  return out;
}

std::shared_ptr<DialerFactory> NewTCPDialerFactory() {
  return std::make_shared<TCPDialerFactory>();
}
// An empty function selects the real tlsutil::Listen; passing another lets a caller supply its own
// listener, for example one whose accepts fail.
std::shared_ptr<ListenerFactory> NewTCPListenerFactory(ListenFunc listen) {
  return std::make_shared<TCPListenerFactory>(listen ? std::move(listen)
                                                     : ListenFunc(tlsutil::Listen));
}
std::shared_ptr<DialerFactory> NewDisabledDialerFactory(std::string name, int priority) {
  return std::make_shared<DisabledDialerFactory>(std::move(name), priority);
}
std::shared_ptr<ListenerFactory> NewDisabledListenerFactory() {
  return std::make_shared<DisabledListenerFactory>();
}

}  // namespace qm::connections::internal
