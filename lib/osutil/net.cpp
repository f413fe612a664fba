/*
 * Answers questions about the host's disks, interfaces and network distance. The two disk
 * functions each take a fresh du::Get reading and pass its error on unchanged. GetLatencyForURL
 * only parses the URL and leaves the timing to TCPPing.
 */
#include "osutil/net.h"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include "dialer/dialer.h"
#include "du/du.h"
#include "util/url.h"

namespace qm::osutil {

Result<int64_t> DiskFreeBytes(std::string_view path) {
  auto u = du::Get(path);
  if (!u) return Unexpected(u.error());
  return u->FreeBytes;
}

Result<double> DiskFreePercentage(std::string_view path) {
  auto u = du::Get(path);
  if (!u) return Unexpected(u.error());
  // Both counts become double before the division, so 1 free byte of 4 gives 0.25 and then 25.
  return static_cast<double>(u->FreeBytes) / static_cast<double>(u->TotalBytes) * 100;
}

Result<std::vector<dialer::IPNet>> GetLans() {
  struct ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return Unexpected(Error::FromErrno(errno, "getifaddrs failed"));
  std::vector<dialer::IPNet> nets;
  for (struct ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    // getifaddrs may leave either pointer null, and both are read below.
    if (ifa->ifa_addr == nullptr || ifa->ifa_netmask == nullptr) continue;
    dialer::IPNet net;
    if (ifa->ifa_addr->sa_family == AF_INET) {
      auto* a = reinterpret_cast<const struct sockaddr_in*>(ifa->ifa_addr);
      auto* m = reinterpret_cast<const struct sockaddr_in*>(ifa->ifa_netmask);
      auto* ab = reinterpret_cast<const uint8_t*>(&a->sin_addr);
      auto* mb = reinterpret_cast<const uint8_t*>(&m->sin_addr);
      net.ip.assign(ab, ab + 4);
      net.mask.assign(mb, mb + 4);
    } else if (ifa->ifa_addr->sa_family == AF_INET6) {
      auto* a = reinterpret_cast<const struct sockaddr_in6*>(ifa->ifa_addr);
      auto* m = reinterpret_cast<const struct sockaddr_in6*>(ifa->ifa_netmask);
      auto* ab = reinterpret_cast<const uint8_t*>(&a->sin6_addr);
      auto* mb = reinterpret_cast<const uint8_t*>(&m->sin6_addr);
      net.ip.assign(ab, ab + 16);
      net.mask.assign(mb, mb + 16);
    } else {
      continue;  // link-layer entries carry no IP network
    }
    nets.push_back(std::move(net));
  }
  ::freeifaddrs(list);
  return nets;
}

std::pair<std::chrono::nanoseconds, Error> TCPPing(std::string_view address) {
  const auto start = std::chrono::steady_clock::now();
  auto conn = dialer::DialTimeout("tcp", address, std::chrono::seconds(1));
  // Taken before Close, so closing is not counted; the steady clock ignores changes of the system
  // time.
  const auto elapsed = std::chrono::steady_clock::now() - start;
  if (!conn) return {elapsed, conn.error()};
  (void)conn->Close();
  return {elapsed, Error()};
}

std::pair<std::chrono::nanoseconds, Error> GetLatencyForURL(std::string_view url) {
  auto u = util::ParseURL(url);
  if (!u) return {std::chrono::nanoseconds(0), u.error()};
  // No default port is added, so a URL without a port fails in the dial.
  return TCPPing(u->Host);
}

}  // namespace qm::osutil
