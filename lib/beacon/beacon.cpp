/*
 * Exchanges datagrams with the local network for discovery, by IPv4 broadcast or IPv6 multicast. A
 * beacon runs one reader and one writer under a supervisor. The reader puts what it receives into
 * a bounded outbox that Recv takes from, and Send hands a payload to the writer, which sends it
 * once per destination or interface. Both services open their socket inside Serve and return on
 * errors they can't continue from, so a restart by the supervisor begins with a fresh socket.
 * Close releases callers blocked in Recv and Send, while Stop ends the services.
 */
#include "beacon/beacon.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>
#include <variant>

#include "beacon/internal.h"
#include "sync/annotations.h"
#include "sync/basic_mutex.h"
#include "sync/sync.h"
#include "util/chan.h"
#include "util/format.h"
#include "util/unique_fd.h"

namespace qm::beacon {

const logger::Logger& l() {
  static const logger::Logger fl =
      logger::NewPackageFacility("beacon", "Multicast and broadcast discovery");
  return fl;
}

namespace {

// Creates the facility during static initialisation instead of at the first log line.
[[maybe_unused]] const logger::Logger& kRegistered = l();

// With 16 datagrams waiting, further ones are dropped until Recv takes one.
constexpr size_t kOutboxSize = 16;
// Larger than the biggest ordinary UDP payload (65507 bytes over IPv4), so a datagram is not cut
// short.
constexpr size_t kBufferSize = 65536;
constexpr auto kWriteDeadline = std::chrono::seconds(1);
constexpr auto kReadErrorPause = std::chrono::seconds(1);

// "op: text of errnum", the text in lower case as error texts are.
Error sysError(std::string_view op, int errnum) {
  std::string text = std::strerror(errnum);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return Error::FromErrno(errnum, Sprintf("%s: %s", op, text));
}

// A stop request that a Serve may be waiting for in a poll (the descriptor) or in a Select
// (the channel). It stays pending until the Serve that sees it clears it, so a Stop that comes
// before Serve got going is not lost.
class StopSignal {
 public:
  // Non-blocking, because Clear also runs when no stop is pending and its read must then return at
  // once.
  StopSignal() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  // Repeated triggers merge into one. After three calls the descriptor's counter is 3 and the
  // one-slot channel holds a single item, so one Clear empties both.
  void Trigger() {
    uint64_t one = 1;
    if (fd_) (void)!::write(fd_.Get(), &one, sizeof one);
    ch_.TrySend(std::monostate{});
  }
  // Both halves must be emptied. A leftover in either would end a later Serve as soon as it waited
  // there.
  void Clear() {
    uint64_t n;
    if (fd_) (void)!::read(fd_.Get(), &n, sizeof n);
    (void)ch_.TryRecv();
  }
  int fd() const { return fd_.Get(); }
  const Chan<std::monostate>& ch() const { return ch_; }

 private:
  util::UniqueFd fd_;
  Chan<std::monostate> ch_{1};
};

// The service thread sets the error while other threads ask for it, so it is copied in and out
// under the lock. An empty error means that no problem is recorded.
class errorHolder {
 public:
  void setError(qm::Error err) {
    sync::BasicLock lock(mut_);
    err_ = std::move(err);
  }
  qm::Error Error() const {
    sync::BasicLock lock(mut_);
    return err_;
  }

 private:
  mutable sync::BasicMutex mut_;
  qm::Error err_ GUARDED_BY(mut_);
};

Result<std::vector<InterfaceAddr>> systemInterfaceAddrs() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return Unexpected(sysError("getifaddrs", errno));
  std::vector<InterfaceAddr> out;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // Some entries, such as those of tunnel interfaces, can lack an address or a mask. Without
    // this check they would be dereferenced as null.
    if (a->ifa_addr == nullptr || a->ifa_netmask == nullptr) continue;
    if (a->ifa_addr->sa_family == AF_INET) {
      auto* ip = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
      auto* mask = reinterpret_cast<const sockaddr_in*>(a->ifa_netmask);
      const auto* ib = reinterpret_cast<const uint8_t*>(&ip->sin_addr);
      const auto* mb = reinterpret_cast<const uint8_t*>(&mask->sin_addr);
      out.push_back({dialer::IP(ib, ib + 4), dialer::IP(mb, mb + 4)});
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      auto* ip = reinterpret_cast<const sockaddr_in6*>(a->ifa_addr);
      auto* mask = reinterpret_cast<const sockaddr_in6*>(a->ifa_netmask);
      const auto* ib = reinterpret_cast<const uint8_t*>(&ip->sin6_addr);
      const auto* mb = reinterpret_cast<const uint8_t*>(&mask->sin6_addr);
      out.push_back({dialer::IP(ib, ib + 16), dialer::IP(mb, mb + 16)});
    }
  }
  ::freeifaddrs(list);
  return out;
}

Result<std::vector<NetInterface>> systemInterfaces() {
  struct if_nameindex* list = ::if_nameindex();
  if (list == nullptr) return Unexpected(sysError("if_nameindex", errno));
  std::vector<NetInterface> out;
  // The array has no count; an entry with index 0 and a null name ends it.
  for (struct if_nameindex* i = list; i->if_index != 0 || i->if_name != nullptr; i++) {
    out.push_back({i->if_name, static_cast<int>(i->if_index)});
  }
  ::if_freenameindex(list);
  return out;
}

// An address family other than IPv4 or IPv6 gives an empty IP and port 0.
UDPAddr fromSockaddr(const sockaddr_storage& ss) {
  UDPAddr a;
  if (ss.ss_family == AF_INET) {
    auto* s = reinterpret_cast<const sockaddr_in*>(&ss);
    const auto* b = reinterpret_cast<const uint8_t*>(&s->sin_addr);
    a.IP.assign(b, b + 4);
    a.Port = ntohs(s->sin_port);
  } else if (ss.ss_family == AF_INET6) {
    auto* s = reinterpret_cast<const sockaddr_in6*>(&ss);
    const auto* b = reinterpret_cast<const uint8_t*>(&s->sin6_addr);
    a.IP.assign(b, b + 16);
    a.Port = ntohs(s->sin6_port);
    static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(b, kMapped, sizeof kMapped) == 0) {
      a.IP.assign(b + 12, b + 16);  // an IPv4 sender on a dual-stack socket
      return a;
    }
    // A link-local address means something only together with its interface. If the interface has
    // gone and has no name any more, its number serves as the zone.
    if (s->sin6_scope_id != 0) {
      char name[IF_NAMESIZE] = {};
      if (::if_indextoname(s->sin6_scope_id, name) != nullptr) {
        a.Zone = name;
      } else {
        a.Zone = std::to_string(s->sin6_scope_id);
      }
    }
  }
  return a;
}

sockaddr_in sockaddr4(const dialer::IP& ip, int port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (ip.size() == 4) std::memcpy(&sa.sin_addr, ip.data(), 4);
  return sa;
}

void setSendTimeout(int fd) {
  timeval tv{};
  // A send that blocks for longer than this one second fails with EAGAIN, which isTimeout
  // recognises.
  tv.tv_sec = std::chrono::duration_cast<std::chrono::seconds>(kWriteDeadline).count();
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Waits for a datagram on fd or for the stop signal; false on stop.
bool waitReadable(int fd, const StopSignal& stop) {
  pollfd fds[2] = {{fd, POLLIN, 0}, {stop.fd(), POLLIN, 0}};
  for (;;) {
    int n = ::poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return true;  // the read that follows reports the problem
    // Tested before the data descriptor, so a steady flow of datagrams can't hold off a stop.
    if (fds[1].revents != 0) return false;
    return true;
  }
}

// Sleeps for d unless stopped first; false on stop.
bool pause(Clock::Duration d, const StopSignal& stop) {
  pollfd fd = {stop.fd(), POLLIN, 0};
  int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  // A result of 0 means the time ran out. An interrupted poll returns -1 and also counts as a
  // finished pause.
  int n = ::poll(&fd, 1, ms);
  return !(n > 0);
}

// Offers a datagram to the outbox without waiting.
void deliver(const Chan<recv>& outbox, const uint8_t* data, size_t n, UDPAddr src) {
  l().Debugf("recv %d bytes from %s", n, src);
  // The bytes are copied because the reader reuses its buffer for the next datagram.
  recv r{std::vector<uint8_t>(data, data + n), std::move(src)};
  // When the outbox is full the newest datagram is lost, so a slow caller of Recv never stalls the
  // reader.
  if (!outbox.TrySend(std::move(r))) l().Debugln("dropping message");
}

// The destinations of a send round as a debug operand, made into text only when written.
struct destsText {
  // Borrowed, so the operand must not outlive the log call it is built for.
  const std::vector<dialer::IP>& dests;
  std::string String() const {
    std::vector<std::string> texts;
    for (const auto& d : dests) texts.push_back(dialer::IPString(d));
    return FormatList(texts);
  }
};

std::string ptrName(const char* kind, const void* p) { return Sprintf("%s@%p", kind, p); }

// Holds one IPv4 socket bound to the port on all addresses. A read error ends the run and closes
// the socket, and the next Serve binds again.
class broadcastReader final : public Service, public errorHolder {
 public:
  broadcastReader(int port, Chan<recv> outbox) : port_(port), outbox_(std::move(outbox)) {}

  void Serve() override {
    l().Debugln(String(), "starting");
    serve();
    // Cleared when the run is over, so that the stop which ended it doesn't end the next run as
    // well.
    stop_.Clear();
    l().Debugln(String(), "stopping");
  }
  void Stop() override { stop_.Trigger(); }
  std::string String() const override { return ptrName("broadcastReader", this); }

 private:
  void serve() {
    util::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) return fail(sysError("socket", errno));
    // No address reuse: a port held by another process is a bind error, not a shared port.
    sockaddr_in sa = sockaddr4({0, 0, 0, 0}, port_);
    if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      return fail(sysError(Sprintf("listen udp4 :%d: bind", port_), errno));
    }
    std::vector<uint8_t> buf(kBufferSize);
    for (;;) {
      if (!waitReadable(fd.Get(), stop_)) break;
      sockaddr_storage from{};
      socklen_t len = sizeof from;
      // poll can report a datagram that the kernel then discards, for example for a bad checksum.
      // A blocking read would hang there, out of reach of Stop. With MSG_DONTWAIT it fails with
      // EAGAIN and the loop polls again.
      ssize_t n = ::recvfrom(fd.Get(), buf.data(), buf.size(), MSG_DONTWAIT,
                             reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        fail(sysError("read udp4", errno));
        break;
      }
      // A successful read wipes an earlier error, so Error reports the present state.
      setError({});
      deliver(outbox_, buf.data(), static_cast<size_t>(n), fromSockaddr(from));
    }
  }
  void fail(qm::Error err) {
    l().Debugln(err);
    setError(std::move(err));
  }

  const int port_;
  Chan<recv> outbox_;
  StopSignal stop_;
};

// Takes one payload at a time and sends it to each destination in turn. The next payload is
// accepted only when that round is finished.
class broadcastWriter final : public Service, public errorHolder {
 public:
  broadcastWriter(int port, Chan<std::vector<uint8_t>> inbox, const Options& opts)
      : port_(port), inbox_(std::move(inbox)), opts_(opts) {}

  void Serve() override {
    l().Debugln(String(), "starting");
    serve();
    stop_.Clear();
    l().Debugln(String(), "stopping");
  }
  void Stop() override { stop_.Trigger(); }
  std::string String() const override { return ptrName("broadcastWriter", this); }

 private:
  void serve() {
    util::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd) return fail(sysError("socket", errno));
    int on = 1;
    // Without this option the kernel refuses to send to a broadcast address.
    if (::setsockopt(fd.Get(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0) {
      return fail(sysError("setsockopt SO_BROADCAST", errno));
    }
    setSendTimeout(fd.Get());
    for (;;) {
      std::optional<std::vector<uint8_t>> data;
      bool stopped = false;
      Select({Recv(inbox_, [&](std::optional<std::vector<uint8_t>> d) { data = std::move(d); }),
              Recv(stop_.ch(), [&](auto) { stopped = true; })});
      // No data means that the inbox yielded no value, which ends the run just as a stop does.
      if (stopped || !data) return;
      std::vector<dialer::IP> dests;
      // A supplied destinations function replaces the interface lookup entirely.
      if (opts_.destinations) {
        dests = opts_.destinations();
      } else {
        // Read again for each message, so that addresses which come and go are followed without a
        // restart.
        auto addrs = opts_.interface_addrs();
        if (!addrs) {
          fail(addrs.error());
          continue;  // only this message is lost
        }
        dests = broadcastDestinations(*addrs);
      }
      l().Debugln("addresses:", destsText{dests});
      const int sock = fd.Get();
      // The callback only reports an errno value, 0 for success. Whether a failure ends the round
      // is decided in broadcastRound.
      auto round = internal::broadcastRound(dests, port_, [&](const dialer::IP& ip) {
        sockaddr_in sa = sockaddr4(ip, port_);
        ssize_t n = ::sendto(sock, data->data(), data->size(), 0,
                             reinterpret_cast<sockaddr*>(&sa), sizeof sa);
        if (n < 0) return errno;
        l().Debugf("sent %d bytes to %s", data->size(),
                   dialer::JoinHostPort(dialer::IPString(ip), std::to_string(port_)));
        return 0;
      });
      // Returning closes the socket and leaves the restart to the supervisor.
      if (round.fatal) return fail(round.fatal);
      // If all sends failed with temporary errors, the recorded error stays as it was.
      if (round.sent > 0) setError({});
    }
  }
  void fail(qm::Error err) {
    l().Debugln(err);
    setError(std::move(err));
  }

  const int port_;
  Chan<std::vector<uint8_t>> inbox_;
  const Options& opts_;
  StopSignal stop_;
};

Result<sockaddr_in6> resolveUDP6(const std::string& addr) {
  auto hp = dialer::SplitHostPort(addr);
  if (!hp) return Unexpected(hp.error());
  addrinfo hints{};
  hints.ai_family = AF_INET6;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  const std::string host = hp->first;
  // getaddrinfo takes null for a missing host, but rejects an empty string.
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), hp->second.c_str(), &hints, &res);
  if (rc != 0) return Unexpected(Errorf("address %s: %s", addr, ::gai_strerror(rc)));
  sockaddr_in6 sa{};
  // The hints ask for IPv6 only, so the first result has the size of a sockaddr_in6. It is copied
  // out before the list is freed.
  std::memcpy(&sa, res->ai_addr, sizeof sa);
  ::freeaddrinfo(res);
  return sa;
}

util::UniqueFd udp6Socket() {
  util::UniqueFd fd(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd) {
    // IPv6 only: a dual-stack socket on the port would meet the IPv4 broadcast reader.
    int on = 1;
    (void)::setsockopt(fd.Get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
  }
  return fd;
}

// Joins the group on each interface and reads from one socket. Failures during set-up end the run,
// but a read error is followed by a pause and another try on the same socket, which keeps the
// group memberships.
class multicastReader final : public Service, public errorHolder {
 public:
  multicastReader(std::string addr, Chan<recv> outbox, const Options& opts)
      : addr_(std::move(addr)), outbox_(std::move(outbox)), opts_(opts) {}

  void Serve() override {
    l().Debugln(String(), "starting");
    serve();
    stop_.Clear();
    l().Debugln(String(), "stopping");
  }
  void Stop() override { stop_.Trigger(); }
  std::string String() const override { return ptrName("multicastReader", this); }

 private:
  void serve() {
    auto group = resolveUDP6(addr_);
    if (!group) return fail(group.error());
    util::UniqueFd fd = udp6Socket();
    if (!fd) return fail(sysError("socket", errno));
    // Lets several processes on the host listen on the same group and port, each getting its own
    // copy of a multicast datagram. It has to be set before bind to take effect.
    int on = 1;
    (void)::setsockopt(fd.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    // Already in network byte order, since it comes from getaddrinfo, so it needs no htons.
    any.sin6_port = group->sin6_port;
    if (::bind(fd.Get(), reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
      return fail(sysError(Sprintf("listen udp6 %s: bind", addr_), errno));
    }
    auto ifaces = opts_.interfaces();
    if (!ifaces) return fail(ifaces.error());
    int tried = 0;
    for (const auto& iface : *ifaces) {
      ipv6_mreq mreq{};
      mreq.ipv6mr_multiaddr = group->sin6_addr;
      mreq.ipv6mr_interface = static_cast<unsigned>(iface.Index);
      // Membership belongs to one interface, hence a join for each. A failure is only logged,
      // because some interfaces can't do multicast and the others may still carry the group.
      if (::setsockopt(fd.Get(), IPPROTO_IPV6, IPV6_JOIN_GROUP, &mreq, sizeof mreq) == 0) {
        l().Debugln("IPv6 join", iface.Name, "success");
      } else {
        l().Debugln("IPv6 join", iface.Name, "failed:", std::strerror(errno));
      }
      tried++;
    }
    if (tried == 0) return fail(qm::Error("no multicast interfaces available"));

    std::vector<uint8_t> buf(kBufferSize);
    for (;;) {
      if (!waitReadable(fd.Get(), stop_)) return;
      sockaddr_storage from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(fd.Get(), buf.data(), buf.size(), MSG_DONTWAIT,
                             reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) continue;
        qm::Error err = sysError("read udp6", errno);
        l().Debugln(err);
        setError(err);
        // A lasting socket error must not keep a processor busy.
        if (!pause(kReadErrorPause, stop_)) return;
        continue;
      }
      deliver(outbox_, buf.data(), static_cast<size_t>(n), fromSockaddr(from));
    }
  }
  void fail(qm::Error err) {
    l().Debugln(err);
    setError(std::move(err));
  }

  const std::string addr_;
  Chan<recv> outbox_;
  const Options& opts_;
  StopSignal stop_;
};

// Sends each payload once through every interface in the list. The group address is resolved once
// per run, while the interfaces are listed again for each message.
class multicastWriter final : public Service, public errorHolder {
 public:
  multicastWriter(std::string addr, Chan<std::vector<uint8_t>> inbox, const Options& opts)
      : addr_(std::move(addr)), inbox_(std::move(inbox)), opts_(opts) {}

  void Serve() override {
    l().Debugln(String(), "starting");
    serve();
    stop_.Clear();
    l().Debugln(String(), "stopping");
  }
  void Stop() override { stop_.Trigger(); }
  std::string String() const override { return ptrName("multicastWriter", this); }

 private:
  void serve() {
    auto group = resolveUDP6(addr_);
    if (!group) return fail(group.error());
    util::UniqueFd fd = udp6Socket();
    if (!fd) return fail(sysError("socket", errno));
    setSendTimeout(fd.Get());
    for (;;) {
      std::optional<std::vector<uint8_t>> data;
      bool stopped = false;
      Select({Recv(inbox_, [&](std::optional<std::vector<uint8_t>> d) { data = std::move(d); }),
              Recv(stop_.ch(), [&](auto) { stopped = true; })});
      if (stopped || !data) return;
      auto ifaces = opts_.interfaces();
      if (!ifaces) return fail(ifaces.error());
      const int sock = fd.Get();
      auto round = internal::multicastRound(*ifaces, addr_, [&](const NetInterface& iface) {
        int errnum = sendOn(sock, *group, iface.Index, *data);
        if (errnum == 0) l().Debugf("sent %d bytes to %v on %s", data->size(), addr_, iface.Name);
        return errnum;
      });
      // One interface that works is enough to clear the error. If none did, the last failure is
      // recorded; with an empty interface list that is an empty error.
      if (round.sent > 0) {
        setError({});
      } else {
        if (round.last) l().Debugln(round.last);
        setError(round.last);
      }
    }
  }

  // One datagram to the group out of one interface with a hop limit of 1.
  static int sendOn(int sock, sockaddr_in6 group, int index, const std::vector<uint8_t>& data) {
    // iovec has no const form. The cast is harmless because sendmsg only reads the data.
    iovec iov{const_cast<uint8_t*>(data.data()), data.size()};
    // Room for two control messages with their headers and padding, aligned for cmsghdr. It starts
    // zeroed because CMSG_NXTHDR may look at the length field of the header it steps to.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_name = &group;
    msg.msg_namelen = sizeof group;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    // Needs msg_control and msg_controllen to be set already; with too small a length it returns
    // null.
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = IPPROTO_IPV6;
    c->cmsg_type = IPV6_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(in6_pktinfo));
    in6_pktinfo info{};
    // Selects the outgoing interface for this datagram alone, so one socket serves them all. The
    // source address stays zero, which leaves that choice to the kernel.
    info.ipi6_ifindex = static_cast<unsigned>(index);
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
    c = CMSG_NXTHDR(&msg, c);
    c->cmsg_level = IPPROTO_IPV6;
    c->cmsg_type = IPV6_HOPLIMIT;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    // Routers don't forward a packet whose hop limit is used up, so the datagram stays on the
    // local link.
    int hops = 1;
    std::memcpy(CMSG_DATA(c), &hops, sizeof hops);
    if (::sendmsg(sock, &msg, 0) < 0) return errno;
    return 0;
  }

  void fail(qm::Error err) {
    l().Debugln(err);
    setError(std::move(err));
  }

  const std::string addr_;
  Chan<std::vector<uint8_t>> inbox_;
  const Options& opts_;
  StopSignal stop_;
};

// Joins a reader and a writer of the same kind with the channels, options and supervisor they
// share. Constructing it starts nothing; the services run once Serve is called.
template <typename Reader, typename Writer>
class beacon final : public Interface {
 public:
  template <typename Addr>
  beacon(const std::string& name, const Addr& addr, Options opts)
      : opts_(withDefaults(std::move(opts))),
        sup_(std::make_shared<Supervisor>(
            name, SupervisorSpec{.log = [](const std::string& line) { l().Debugln(line); },
                                 .failure_threshold = 2,
                                 .failure_backoff = std::chrono::seconds(60)})),
        outbox_(kOutboxSize) {
    // broadcastReader takes no options, so the two constructor calls differ. The choice is made at
    // compile time because the other call wouldn't compile.
    if constexpr (std::is_same_v<Reader, broadcastReader>) {
      reader_ = std::make_shared<Reader>(addr, outbox_);
      writer_ = std::make_shared<Writer>(addr, inbox_, opts_);
    } else {
      reader_ = std::make_shared<Reader>(addr, outbox_, opts_);
      writer_ = std::make_shared<Writer>(addr, inbox_, opts_);
    }
    sup_->Add(reader_);
    sup_->Add(writer_);
  }
  ~beacon() override {
    // The services refer to the options; they must be gone first.
    sup_.reset();
  }

  // A reader error hides a writer error until the reader's is cleared.
  qm::Error Error() override {
    if (qm::Error err = reader_->Error()) return err;
    return writer_->Error();
  }
  // Blocks until a datagram arrives or the beacon is closed. An empty result tells the caller to
  // stop receiving.
  std::optional<recv> Recv() override {
    std::optional<recv> out;
    Select({qm::Recv(outbox_, [&](std::optional<recv> r) { out = std::move(r); }),
            qm::Recv(closed_, [](auto) {})});
    return out;
  }
  // Blocks until the writer takes the payload, which can last as long as the round it is busy
  // with. Close releases a blocked caller and the payload is then not sent. Returning says nothing
  // about whether the datagram reached the network.
  void Send(std::vector<uint8_t> data) override {
    Select({qm::Send(inbox_, std::move(data)), qm::Recv(closed_, [](auto) {})});
  }
  void Close() override {
    // The exchange lets only the first of several calls, even concurrent ones, close the channel.
    if (!closing_.exchange(true)) closed_.Close();
  }
  void Serve() override { sup_->Serve(); }
  void Stop() override { sup_->Stop(); }
  std::string String() const override { return sup_->String(); }

 private:
  static Options withDefaults(Options o) {
    // Only missing functions are filled in, so a caller can replace either one. destinations may
    // stay empty, and the writer then works from the interface addresses.
    if (!o.interface_addrs) o.interface_addrs = systemInterfaceAddrs;
    if (!o.interfaces) o.interfaces = systemInterfaces;
    return o;
  }

  // Declared first, so it is initialised before the services take references to it and destroyed
  // after them.
  const Options opts_;
  std::shared_ptr<Supervisor> sup_;
  Chan<std::vector<uint8_t>> inbox_;  // unbuffered: Send is a hand-off to the writer
  Chan<recv> outbox_;
  // Carries no values. Closing it wakes all callers waiting in Recv and Send at once.
  Chan<std::monostate> closed_;
  std::atomic<bool> closing_{false};
  std::shared_ptr<Reader> reader_;
  std::shared_ptr<Writer> writer_;
};

}  // namespace

std::string UDPAddr::String() const {
  std::string host = dialer::IPString(IP);
  // The zone belongs to the host part: fe80::1 with zone eth0 gives the host fe80::1%eth0 before
  // the port is added.
  if (!Zone.empty()) host += "%" + Zone;
  return dialer::JoinHostPort(host, std::to_string(Port));
}

dialer::IP bcast(const dialer::IP& ip, const dialer::IP& mask) {
  dialer::IP out = ip;
  if (mask.size() > out.size()) return out;
  const size_t offset = out.size() - mask.size();
  for (size_t i = 0; i < mask.size(); i++) out[offset + i] |= static_cast<uint8_t>(~mask[i]);
  return out;
}

bool isGlobalUnicast(const dialer::IP& ip) {
  if (ip.size() == 4) {
    if (ip == dialer::IP{255, 255, 255, 255} || ip == dialer::IP{0, 0, 0, 0}) return false;
    if (ip[0] == 127) return false;                   // loopback
    if (ip[0] >= 224 && ip[0] <= 239) return false;   // multicast
    if (ip[0] == 169 && ip[1] == 254) return false;   // link-local
    return true;
  }
  if (ip.size() == 16) {
    static const dialer::IP zero(16, 0);
    dialer::IP loop(16, 0);
    loop[15] = 1;
    if (ip == zero || ip == loop) return false;
    if (ip[0] == 0xff) return false;                          // multicast
    // The prefix is ten bits long, so only the top two bits of the second byte count: fe80 to febf
    // match and fec0 doesn't.
    if (ip[0] == 0xfe && (ip[1] & 0xc0) == 0x80) return false;  // link-local
    return true;
  }
  return false;
}

std::vector<dialer::IP> broadcastDestinations(const std::vector<InterfaceAddr>& addrs) {
  std::vector<dialer::IP> dsts;
  for (const auto& a : addrs) {
    if (a.Mask.empty() || a.IP.size() < 4) continue;
    if (!isGlobalUnicast(a.IP)) continue;
    // IPv6 has no broadcast, so 16-byte addresses are left out.
    if (a.IP.size() != 4) continue;
    dsts.push_back(bcast(a.IP, a.Mask));
  }
  // With no usable address the message goes to the limited broadcast address, so the writer still
  // has a destination.
  if (dsts.empty()) dsts.push_back({255, 255, 255, 255});
  return dsts;
}

// The port is both the one the reader binds and the one the writer sends to.
std::shared_ptr<Interface> NewBroadcast(int port, Options options) {
  return std::make_shared<beacon<broadcastReader, broadcastWriter>>("broadcastBeacon", port,
                                                                    std::move(options));
}

std::shared_ptr<Interface> NewMulticast(std::string addr, Options options) {
  return std::make_shared<beacon<multicastReader, multicastWriter>>("multicastBeacon", addr,
                                                                    std::move(options));
}

namespace internal {

// The two names are one value on Linux, but POSIX lets them differ.
bool isTimeout(int errnum) { return errnum == EAGAIN || errnum == EWOULDBLOCK; }
// These errors concern a single send and leave the socket usable, for example a full queue
// (ENOBUFS).
bool isTemporary(int errnum) {
  return errnum == EINTR || errnum == ENOBUFS || errnum == ECONNREFUSED;
}

// Sends to the destinations in order until one fails for good. With three destinations, ENOBUFS on
// the second gives sent 2 and no fatal error. EPERM on the second gives sent 1 and a fatal error,
// and the third is never tried.
BroadcastRound broadcastRound(const std::vector<dialer::IP>& dests, int port,
                              const std::function<int(const dialer::IP&)>& send) {
  BroadcastRound r;
  for (const auto& dst : dests) {
    const int errnum = send(dst);
    if (errnum == 0) {
      r.sent++;
      continue;
    }
    qm::Error err = sysError(
        Sprintf("write udp4 %s", dialer::JoinHostPort(dialer::IPString(dst), std::to_string(port))),
        errnum);
    if (isTimeout(errnum) || !isTemporary(errnum)) {
      r.fatal = err;
      return r;
    }
    l().Debugln(err);
  }
  return r;
}

// No failure ends this round, since each interface can fail for its own reasons. If the first of
// three fails, sent is 2 and last still holds that error, so a caller must look at sent before
// last.
MulticastRound multicastRound(const std::vector<NetInterface>& ifaces, const std::string& group,
                              const std::function<int(const NetInterface&)>& send) {
  MulticastRound r;
  for (const auto& iface : ifaces) {
    const int errnum = send(iface);
    if (errnum != 0) {
      r.last = sysError(Sprintf("write udp6 %s", group), errnum);
      l().Debugln(r.last, "on write to", group, iface.Name);
      continue;
    }
    r.sent++;
  }
  return r;
}

}  // namespace internal

}  // namespace qm::beacon
