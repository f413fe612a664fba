// The admission loop: every new TLS connection becomes a device connection or is closed.
#include <atomic>
#include <list>
#include <system_error>

#include "connections/internal/internal.h"
#include "protocol/io.h"
#include "util/format.h"

namespace qm::connections {

using internal::l;

namespace {

using namespace std::chrono_literals;

constexpr auto kHelloTimeout = 20s;
// Hellos exchanged at once. Beyond these the loop takes no further connection until one has
// ended, so that listeners and dialers wait as they do for a busy admission.
constexpr size_t kMaxHellos = 16;

bool IsOldVersion(const qm::Error& err) {
  return err.Is(protocol::ErrTooOldVersion12) || err.Is(protocol::ErrTooOldVersion13) ||
         err.Is(protocol::ErrUnknownMagic);
}

bool IsLoopback(const dialer::IP& ip) {
  if (ip.size() == 4) return ip[0] == 127;
  if (ip.size() == 16) {
    for (int i = 0; i < 15; i++) {
      if (ip[i] != 0) return false;
    }
    return ip[15] == 1;
  }
  return false;
}

bool DialledByUs(const std::string& type) { return type.ends_with("(Client)"); }

}  // namespace

// Each connection exchanges hellos on a thread of its own: two devices that dial each other at
// the same moment each wait for the other's hello on their own connection, which the other
// sends only once its admission takes the connection it received. What follows the hello is
// decided one connection at a time, under admit_mu_.
void Service::handle(const Stopper& stop) {
  struct Hello {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<Hello> hellos;  // joined on the way out, once the stop has closed their connections
  Chan<std::monostate> slots(kMaxHellos);
  for (size_t i = 0; i < kMaxHellos; i++) slots.TrySend({});
  for (;;) {
    std::erase_if(hellos, [](Hello& h) { return h.done->load(); });
    bool stopped = false;
    Select({Recv(slots), Recv(stop.ch, [&](auto) { stopped = true; })});
    if (stopped) return;
    std::optional<IntermediateConnection> next;
    Select({Recv(conns_, [&](std::optional<IntermediateConnection> c) { next = std::move(c); }),
            Recv(stop.ch, [&](auto) { stopped = true; })});
    if (stopped || !next) return;
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<tlsutil::Conn> conn = next->Conn;
    try {
      hellos.push_back({std::jthread([this, &stop, slots, done, c = std::move(*next)]() mutable {
                          std::shared_ptr<tlsutil::Conn> conn = c.Conn;
                          try {
                            admit(std::move(c), stop);
                          } catch (const std::exception& e) {
                            // Ends this admission only, as it would have ended the loop's run.
                            l().Warnf("Admitting %s: %s", conn->RemoteAddr(), e.what());
                            (void)conn->Close();
                          }
                          done->store(true);
                          slots.TrySend({});
                        }),
                        done});
    } catch (const std::system_error& e) {
      // No thread to be had: this connection alone is given up.
      l().Infof("Admitting %s: %s", conn->RemoteAddr(), e.what());
      (void)conn->Close();
      slots.TrySend({});
    }
  }
}

void Service::admit(IntermediateConnection c, const Stopper& stop) {
  tlsutil::Conn& conn = *c.Conn;
  // A stop wakes whatever this admission waits for; the connection is not wanted any more.
  std::stop_callback on_stop(stop.src.get_token(), [&conn] { (void)conn.Close(); });
  const std::string remote = conn.RemoteAddr();
  auto reject = [&conn] { (void)conn.Close(); };

  tlsutil::ConnectionState st = conn.State();
  if (!st.negotiated_protocol_is_mutual || st.negotiated_protocol != bep_protocol_name_) {
    l().Infof("Peer %s did not negotiate bep/1.0", remote);
  }
  if (st.peer_certificates.size() != 1) {
    l().Infof("Got peer certificate list of length %d != 1 from %s; protocol error",
              st.peer_certificates.size(), remote);
    return reject();
  }
  const DeviceID id = protocol::NewDeviceID(st.peer_certificates[0]);
  if (id == my_id_) {
    l().Infof("Connected to myself (%s) - should not happen", id);
    return reject();
  }

  protocol::HelloResult hello;
  {
    internal::ClockDeadline deadline(clock_, conn, kHelloTimeout);
    std::unique_ptr<protocol::HelloIntf> ours = model_->GetHello(id);
    qm::Error err = protocol::ExchangeHello(conn, *ours, hello);
    if (err) {
      if (IsOldVersion(err)) {
        std::string name = hello.DeviceName.empty()
                               ? Sprintf("%v (%v)", id, remote)
                               : Sprintf("%q (%q %q, %v)", hello.DeviceName, hello.ClientName,
                                         hello.ClientVersion, id);
        warningFor(id, Sprintf("Connecting to %s: %s", name, err.message()));
      } else {
        l().Infof("Failed to exchange Hello messages with %s (%s): %s", id, remote, err);
      }
      return reject();
    }
  }

  // From here on one connection at a time: the priority check, the model's registration and
  // our record of the device's connection go together.
  std::lock_guard order(admit_mu_);
  if (stop.src.stop_requested()) return reject();

  if (qm::Error err = model_->OnHello(id, remote, hello)) {
    l().Infof("Connection from %s at %s (%s) rejected: %v", id, remote, c.Type, err);
    return reject();
  }

  // A working connection is replaced only by a strictly better one, or, of two with equal
  // priority, by the one that the device with the lower ID dialled: two devices that dialled
  // each other at the same moment then both keep that one, and neither closes the connection
  // the other kept.
  bool connected = model_->ConnectedTo(id);
  std::shared_ptr<Connection> current;
  {
    sync::MutexLock lock(*cur_con_mut_);
    if (auto it = current_connection_.find(id); it != current_connection_.end()) {
      current = it->second;
    }
  }
  const bool lower_dials = my_id_ < id;  // whether the kept one of two equals is ours
  const bool preferred = current && current->Priority() == c.Priority &&
                         DialledByUs(c.Type) == lower_dials &&
                         DialledByUs(current->Type()) != lower_dials;
  if (current && connected && (current->Priority() > c.Priority || preferred)) {
    l().Debugln("Switching connections", id);
  } else if (connected) {
    l().Infof("Connected to already connected device (%s)", id);
    return reject();
  }

  std::optional<config::DeviceConfiguration> device = cfg_->Device(id);
  if (!device) {
    // The device was removed from the configuration after the model let it in.
    l().Infof("Connection from %s at %s (%s) rejected: device is no longer configured", id, remote,
              c.Type);
    return reject();
  }
  const std::string cert_name =
      device->CertName.empty() ? tls_default_common_name_ : device->CertName;
  if (qm::Error err = conn.VerifyHostname(cert_name)) {
    l().Warnf("Bad certificate from %s (%v): %v", id, remote, err);
    return reject();
  }

  const bool limited = shouldLimit(remote);
  std::shared_ptr<Stream> stream = c.Conn;
  std::shared_ptr<protocol::Reader> reader;
  std::shared_ptr<protocol::Writer> writer;
  // Requested by the connection's close: a rate limit never holds a closed connection's thread.
  std::stop_source closing;
  if (limited && read_rate_limit_) {
    reader =
        std::make_shared<internal::LimitedReader>(stream, read_rate_limit_, closing.get_token());
  } else {
    reader = std::make_shared<protocol::StreamReader>(stream);
  }
  if (limited && write_rate_limit_) {
    writer =
        std::make_shared<internal::LimitedWriter>(stream, write_rate_limit_, closing.get_token());
  } else {
    writer = std::make_shared<protocol::StreamWriter>(stream);
  }

  const std::string name = Sprintf("%s-%s (%s)", conn.LocalAddr(), remote, c.Type);
  auto proto =
      protocol::NewConnection(id, reader, writer, model_, name, device->Compression, clock_);
  auto admitted = std::make_shared<Connection>(c, proto, closing);
  l().Infof("Established secure connection to %s at %s", id, name);
  l().Debugf("cipher suite: %04X in lan: %t", st.cipher_suite, !limited);

  {
    std::lock_guard lock(admitted_mu_);
    std::erase_if(admitted_, [](const std::weak_ptr<Connection>& w) { return w.expired(); });
    admitted_.push_back(admitted);
  }
  model_->AddConnection(admitted, hello);
  sync::MutexLock lock(*cur_con_mut_);
  current_connection_[id] = admitted;
}

void Service::warningFor(const DeviceID& device, const std::string& msg) {
  sync::MutexLock lock(*warning_limiters_mut_);
  if (warning_limiters_.Allow(device)) l().Warnln(msg);
}

bool Service::shouldLimit(const std::string& address) {
  if (cfg_->Options().LimitBandwidthInLan) return true;
  auto hp = dialer::SplitHostPort(address);
  if (!hp) return true;
  std::optional<dialer::IP> ip = dialer::ParseIP(hp->first);
  if (!ip) return true;  // not a TCP address, such as a proxy's dialled name
  for (const dialer::IPNet& net : lans_) {
    if (net.Contains(*ip)) return false;
  }
  return !IsLoopback(*ip);
}

}  // namespace qm::connections
