// A UPnP gateway of the tests' own on 127.0.0.1: an SSDP answerer, and an HTTP server for the
// device description and the SOAP control URL that records every request as received.
// Header-only; for tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qm::upnp::testing {

// What a handler returns for one request. The defaults make an empty 200 answer; httpLoop adds the
// headers, including the length of body.
struct HTTPReply {
  int status = 200;
  std::string reason = "OK";
  std::string body;
  bool silent = false;  // accept and never answer
};

// The constructor starts one thread for searches and one for HTTP, and both run until the
// destructor. mu_ guards what they share with the test: the answer function and the two records,
// which are handed out as copies. The HTTP handler runs on its thread without that lock, so it may
// call Requests() but has to protect state of its own that the test also uses.
class FakeGateway {
 public:
  using Handler = std::function<HTTPReply(const std::string& request_line, const std::string& body)>;

  // Serves on 127.0.0.1 and answers searches sent to its own port. With multicast, it serves on
  // ip and answers searches to the SSDP group and port that reach it through ip's interface,
  // from ip, as a router on the network would.
  explicit FakeGateway(Handler handler, const char* ip = "127.0.0.1", bool multicast = false)
      : handler_(std::move(handler)), ip_(ip) {
    // Port 0 lets the kernel pick a free one. Group datagrams are addressed to the group and not
    // to ip, so the multicast socket is bound to all addresses.
    udp_ = socket(SOCK_DGRAM, multicast ? "0.0.0.0" : ip, multicast ? 1900 : 0);
    // Bound to ip so that answers carry it as their source. Without multicast it is the same
    // descriptor as udp_, which the destructor must not close twice.
    reply_ = multicast ? socket(SOCK_DGRAM, ip, 0) : udp_;
    if (multicast) {
      ip_mreq m{};
      ::inet_pton(AF_INET, "239.255.255.250", &m.imr_multiaddr);
      ::inet_pton(AF_INET, ip, &m.imr_interface);
      ::setsockopt(udp_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &m, sizeof m);
    }
    tcp_ = socket(SOCK_STREAM, ip, 0);
    ::listen(tcp_, 16);
    // Read back before the threads start and constant from then on, so the port accessors need no
    // lock.
    udp_port_ = portOf(udp_);
    http_port_ = portOf(tcp_);
    // Started last, since the loops use the sockets at once.
    udp_thread_ = std::thread([this] { udpLoop(); });
    http_thread_ = std::thread([this] { httpLoop(); });
  }
  ~FakeGateway() {
    // Both threads must be joined before the sockets are closed, or a loop could poll a descriptor
    // number already in use for something else. The join can take about 2 s while a connected
    // client sends nothing.
    stop_ = true;
    udp_thread_.join();
    http_thread_.join();
    if (reply_ != udp_) ::close(reply_);
    ::close(udp_);
    ::close(tcp_);
  }

  int ssdp_port() const { return udp_port_; }
  int http_port() const { return http_port_; }
  std::string base() const { return "http://" + ip_ + ":" + std::to_string(http_port_); }

  // What the SSDP answerer sends for a search; by default nothing.
  void SetSSDPAnswer(std::function<std::vector<std::string>(const std::string& search)> f) {
    // The search thread may be reading the function at this moment, so it can be replaced while
    // the gateway runs.
    std::lock_guard lock(mu_);
    ssdp_ = std::move(f);
  }
  std::vector<std::string> Searches() {
    std::lock_guard lock(mu_);
    return searches_;
  }
  // Each request as received: request line, headers and body.
  std::vector<std::string> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

  // An SSDP answer for the device type with a Location and USN.
  static std::string Answer(const std::string& st, const std::string& location,
                            const std::string& usn) {
    return "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: " + st +
           "\r\nUSN: " + usn + "\r\nEXT:\r\nSERVER: fake UPnP/1.1\r\nLOCATION: " + location +
           "\r\n\r\n";
  }

 private:
  // Hides the system call of the same name inside the class, hence the "::" in front of the real
  // one. SO_REUSEADDR lets the fixed port 1900 be shared with other sockets that set it too.
  static int socket(int type, const char* ip, int port) {
    int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    ::inet_pton(AF_INET, ip, &a.sin_addr);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    return fd;
  }
  // Tells which port the kernel chose when 0 was asked for, in host byte order.
  static int portOf(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }
  // Waits at most 20 ms, so a loop with nothing to do looks at stop_ again soon.
  bool wait(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 20) > 0;
  }
  void udpLoop() {
    while (!stop_) {
      if (!wait(udp_)) continue;
      char buf[2048];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(udp_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) continue;
      std::string search(buf, n);
      std::function<std::vector<std::string>(const std::string&)> f;
      {
        std::lock_guard lock(mu_);
        // Recorded even when no answer function is set, so a test can count searches that go
        // unanswered.
        searches_.push_back(search);
        // Copied under the lock and called outside it; otherwise an answer function that calls
        // Searches() would deadlock.
        f = ssdp_;
      }
      if (!f) continue;
      for (const auto& a : f(search)) {
        ::sendto(reply_, a.data(), a.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    }
  }
  // Serves one connection after the other, one request each. A slow client or handler therefore
  // holds up the next connection.
  void httpLoop() {
    std::vector<int> silent;
    while (!stop_) {
      if (!wait(tcp_)) continue;
      int c = ::accept4(tcp_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string req;
      // body_at stays npos until the blank line after the headers is seen. want stays 0 without a
      // Content-Length, so such a request is complete at that line.
      size_t body_at = std::string::npos, want = 0;
      char buf[4096];
      while (!stop_) {
        pollfd p{c, POLLIN, 0};
        // Two seconds without data end the reading. What has arrived by then is still recorded and
        // given to the handler.
        if (::poll(&p, 1, 2000) <= 0) break;
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, n);
        // A request can arrive in several reads, so the end of the headers is sought again after
        // each until found. The test on body_at keeps it from being moved later.
        if (body_at == std::string::npos && (body_at = req.find("\r\n\r\n")) != std::string::npos) {
          body_at += 4;
          auto cl = req.find("Content-Length: ");
          // The 16 skips "Content-Length: ", which is matched in exactly this spelling. A hit at
          // or past body_at lies in the body and is ignored. If the headers end at byte 200 and
          // the length is 50, reading stops at 250 bytes.
          if (cl != std::string::npos && cl < body_at) want = std::stoul(req.substr(cl + 16));
        }
        if (body_at != std::string::npos && req.size() >= body_at + want) break;
      }
      {
        std::lock_guard lock(mu_);
        // Stored before the answer goes out, so a client that has its reply will find the request
        // in Requests().
        requests_.push_back(req);
      }
      const std::string line = req.substr(0, req.find("\r\n"));
      HTTPReply r = handler_(line, body_at == std::string::npos ? "" : req.substr(body_at));
      if (r.silent) {
        // Left open so that the client waits for an answer instead of seeing the connection close.
        // These are closed when the loop ends.
        silent.push_back(c);
        continue;
      }
      std::string out = "HTTP/1.1 " + std::to_string(r.status) + " " + r.reason +
                        "\r\nContent-Type: text/xml\r\nContent-Length: " +
                        std::to_string(r.body.size()) + "\r\nConnection: close\r\n\r\n" + r.body;
      [[maybe_unused]] ssize_t w = ::write(c, out.data(), out.size());
      ::close(c);
    }
    for (int c : silent) ::close(c);
  }

  Handler handler_;
  std::string ip_;
  int udp_ = -1, reply_ = -1, tcp_ = -1;
  int udp_port_ = 0, http_port_ = 0;
  // Atomic because the destructor sets it while both loops read it.
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::function<std::vector<std::string>(const std::string&)> ssdp_;
  std::vector<std::string> searches_;
  std::vector<std::string> requests_;
  std::thread udp_thread_, http_thread_;
};

// Nests a WANDevice and a WANConnectionDevice under the root device and puts services into the
// innermost one. Both arguments go in as raw XML, so a test can offer another root type, several
// services or none. The default control URL is only a path, which a client has to resolve against
// the gateway's address.
inline std::string Description(const std::string& root_type = "urn:schemas-upnp-org:device:InternetGatewayDevice:1",
                               const std::string& services =
                                   "<service><serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>"
                                   "<serviceId>urn:upnp-org:serviceId:WANIPConn1</serviceId>"
                                   "<controlURL>/ctl/IPConn</controlURL></service>") {
  return R"(<?xml version="1.0"?>
<root xmlns="urn:schemas-upnp-org:device-1-0"><specVersion><major>1</major></specVersion>
<device><deviceType>)" + root_type + R"(</deviceType><friendlyName>Fake Router</friendlyName>
<deviceList><device><deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType>
<deviceList><device><deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType>
<serviceList>)" + services + R"(</serviceList></device></deviceList></device></deviceList>
</device></root>)";
}

// The address is inserted unchecked, so a test can also send an empty or malformed one.
inline std::string ExternalIPAnswer(const std::string& ip) {
  return R"(<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/"><s:Body><u:GetExternalIPAddressResponse xmlns:u="urn:schemas-upnp-org:service:WANIPConnection:1"><NewExternalIPAddress>)" +
         ip + "</NewExternalIPAddress></u:GetExternalIPAddressResponse></s:Body></s:Envelope>";
}

// Only the body of a SOAP fault, with code as the UPnP error code; the handler chooses the HTTP
// status separately in HTTPReply.
inline std::string Fault(int code) {
  return R"(<?xml version="1.0"?><s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/"><s:Body><s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail><UPnPError xmlns="urn:schemas-upnp-org:control-1-0"><errorCode>)" +
         std::to_string(code) + "</errorCode><errorDescription>x</errorDescription></UPnPError></detail></s:Fault></s:Body></s:Envelope>";
}

}  // namespace qm::upnp::testing
