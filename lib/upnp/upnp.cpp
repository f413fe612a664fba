/*
 * Finds UPnP routers on the local network and maps ports on them. Discover starts a thread for
 * each pair of interface and device type; each multicasts a search, and ParseResponse turns an
 * answer into an IGD by fetching its XML description and picking out the WAN connection services.
 * The results meet in one channel, where duplicates are dropped by ID. An IGD then passes each
 * mapping call to its services, which send SOAP requests through the same HTTP helper. The only
 * changeable state shared by the searches is the pair of test overrides, guarded by a mutex.
 */
#include "upnp/upnp.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <re2/re2.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <map>
#include <mutex>
#include <pugixml.hpp>
#include <set>
#include <thread>

#include "dialer/dialer.h"
#include "logger/logger.h"
#include "util/chan.h"
#include "util/format.h"
#include "util/unique_fd.h"
#include "util/url.h"

namespace qm::upnp {

namespace {

// A static inside the function is built on first use, so the logger is ready even when another
// global's initialiser logs first.
const logger::Logger& l() {
  static const logger::Logger fl =
      logger::NewPackageFacility("upnp", "UPnP discovery and port mapping");
  return fl;
}
// Registered when the program starts, so the facility is listed from the beginning.
[[maybe_unused]] const logger::Logger& registered = l();

constexpr auto kConnectTimeout = std::chrono::seconds(2);
constexpr auto kRequestTimeout = std::chrono::seconds(5);
// Limits on what a gateway can make us hold in memory: 1 MiB for a description and 64 KiB for a
// SOAP answer.
constexpr size_t kMaxDescription = 1 << 20;
constexpr size_t kMaxSOAPAnswer = 64 << 10;
constexpr const char* kUserAgent = "quillmere/1.0";

// One version of the device tree. The types are matched a row at a time, so a root of version 1 is
// searched only for devices and services of version 1.
struct TypeRow {
  const char* root;
  const char* wan_device;
  const char* wan_connection;
  const char* services[2];
};
const TypeRow kTypes[] = {
    {"urn:schemas-upnp-org:device:InternetGatewayDevice:1",
     "urn:schemas-upnp-org:device:WANDevice:1",
     "urn:schemas-upnp-org:device:WANConnectionDevice:1",
     {"urn:schemas-upnp-org:service:WANIPConnection:1",
      "urn:schemas-upnp-org:service:WANPPPConnection:1"}},
    {"urn:schemas-upnp-org:device:InternetGatewayDevice:2",
     "urn:schemas-upnp-org:device:WANDevice:2",
     "urn:schemas-upnp-org:device:WANConnectionDevice:2",
     {"urn:schemas-upnp-org:service:WANIPConnection:2",
      "urn:schemas-upnp-org:service:WANPPPConnection:2"}},
};

// Guards the two overrides below, which the discovery threads read and the tests set.
std::mutex seams_mu;
std::optional<std::string> search_address;
std::optional<std::vector<Interface>> interfaces_override;

// ---- XML, by local name

std::string_view localName(const char* name) {
  // Gateways choose their own namespace prefixes, so names are compared without them: "s:Body" and
  // "Body" both give "Body".
  std::string_view n(name);
  auto colon = n.find(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

// Returns the first match in document order, or an empty node. pugixml lets an empty node be
// queried like any other, so callers can chain lookups without checking each step.
pugi::xml_node child(pugi::xml_node node, std::string_view name) {
  for (pugi::xml_node c : node.children()) {
    if (c.type() == pugi::node_element && localName(c.name()) == name) return c;
  }
  return {};
}

std::vector<pugi::xml_node> children(pugi::xml_node node, std::string_view name) {
  std::vector<pugi::xml_node> out;
  for (pugi::xml_node c : node.children()) {
    if (c.type() == pugi::node_element && localName(c.name()) == name) out.push_back(c);
  }
  return out;
}

// Follows the first match at each level and does not go back to try a later sibling.
pugi::xml_node path(pugi::xml_node node, std::initializer_list<std::string_view> names) {
  for (auto n : names) {
    node = child(node, n);
    if (!node) return {};
  }
  return node;
}

// A missing element and an empty one both give "", so callers test only for emptiness.
std::string text(pugi::xml_node node, std::string_view name) {
  return std::string(TrimSpace(child(node, name).text().get()));
}

// Parses body without DTD or entity processing beyond the predefined entities.
Error decodeXML(std::string_view body, pugi::xml_document& doc) {
  // load_buffer parses a copy of its own, so doc stays valid after body is gone.
  auto r = doc.load_buffer(body.data(), body.size(), pugi::parse_default & ~pugi::parse_doctype);
  if (!r) return Errorf("XML syntax error at offset %d: %s", r.offset, r.description());
  if (!doc.document_element()) return Error("XML syntax error: no element");
  return {};
}

std::string escapeXML(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

// ---- HTTP through curl, never through a proxy

struct HTTPAnswer {
  long code = 0;
  std::string status;  // "404 Not Found"
  std::string body;
};

// The state that writeBody gets through curl's user pointer. It only borrows the output string.
struct Sink {
  std::string* out;
  size_t limit;
  bool over = false;
};

// Taking fewer bytes than offered makes curl stop the transfer. With a limit of 65536 and 65000
// bytes held, a chunk of 1000 is refused whole and over is set.
size_t writeBody(char* data, size_t size, size_t n, void* p) {
  auto* s = static_cast<Sink*>(p);
  if (s->out->size() + size * n > s->limit) {
    s->over = true;
    return 0;
  }
  s->out->append(data, size * n);
  return size * n;
}

// Called for each header line, of which only the status line is kept: "HTTP/1.1 404 Not Found" is
// stored as "404 Not Found". If an interim response comes first, the final status line replaces
// it.
size_t writeHeader(char* data, size_t size, size_t n, void* p) {
  std::string_view line(data, size * n);
  if (HasPrefix(line, "HTTP/")) {
    auto sp = line.find(' ');
    *static_cast<std::string*>(p) =
        sp == std::string_view::npos ? "" : std::string(TrimSpace(line.substr(sp + 1)));
  }
  return size * n;
}

// A null post_body means GET. An HTTP error status is still a successful result here, so callers
// must look at code themselves; only transport failures and oversized answers are errors.
Result<HTTPAnswer> httpDo(const std::string& url, const std::string* post_body,
                          const std::vector<std::string>& headers, size_t limit) {
  CURL* h = curl_easy_init();
  if (h == nullptr) return Unexpected(Error("curl: cannot make a handle"));
  HTTPAnswer a;
  Sink sink{&a.body, limit};
  curl_slist* list = nullptr;
  for (const auto& hd : headers) list = curl_slist_append(list, hd.c_str());
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  // Also limits what a location from the network can ask for: a file or https URL fails. Redirects
  // are not followed, as is curl's default, so the request stays with the host in the URL.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http");
  // An empty string switches proxies off even when the environment names one.
  curl_easy_setopt(h, CURLOPT_PROXY, "");  // gateways are on the local network
  // Requests run on several threads at once, and curl's use of signals for timeouts is not fit for
  // that.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(kConnectTimeout.count() * 1000));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(kRequestTimeout.count() * 1000));
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, writeBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, writeHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &a.status);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  if (post_body != nullptr) {
    // Setting this field turns the request into a POST. curl keeps only the pointer, so the body
    // must outlive the transfer, and the size is given so that curl need not look for a
    // terminating zero.
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, post_body->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(post_body->size()));
  }
  CURLcode rc = curl_easy_perform(h);
  // Must come before the cleanup, which destroys the handle. The header list is freed last because
  // the handle still refers to it until then.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &a.code);
  curl_easy_cleanup(h);
  curl_slist_free_all(list);
  // Checked before rc: going over the limit also shows up as a curl write error, whose text would
  // hide the real cause.
  if (sink.over) return Unexpected(Errorf("%s: answer larger than %d bytes", url, limit));
  if (rc != CURLE_OK) return Unexpected(Errorf("%s: %s", url, curl_easy_strerror(rc)));
  // A status line without a space leaves nothing to store, so the number stands in for the text in
  // messages.
  if (a.status.empty()) a.status = std::to_string(a.code);
  return a;
}

// ---- SOAP

struct SOAPResult {
  // Both fields can be set: an HTTP error status gives err together with the body, which may hold
  // a SOAP fault. A transport failure leaves body empty.
  std::string body;
  Error err;
};

// The element goes into the envelope as it is, so it must already be well-formed and escaped;
// actionElement builds it that way.
SOAPResult soapRequest(const std::string& url, const std::string& urn, const std::string& action,
                       const std::string& element) {
  const std::string body =
      "<?xml version=\"1.0\" ?>\n"
      "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">\n"
      "\t<s:Body>" +
      element + "</s:Body>\n</s:Envelope>\n";
  const std::string soap_action = "\"" + urn + "#" + action + "\"";
  // A header name with nothing after the colon tells curl to leave that header out. Without
  // "Expect:" curl could hold back a larger body until the gateway sends 100 Continue.
  const std::vector<std::string> headers = {
      "Content-Type: text/xml; charset=\"utf-8\"",
      std::string("User-Agent: ") + kUserAgent,
      "SOAPAction: " + soap_action,
      "Connection: Close",
      "Cache-Control: no-cache",
      "Pragma: no-cache",
      "Accept:",  // curl's own headers that the gateway does not need
      "Expect:",
  };
  l().Debugln("SOAP Request URL:", logger::Quoted(url));
  l().Debugln("SOAP Action:", logger::Quoted(soap_action));
  l().Debugln("SOAP Request:", logger::Quoted(body));
  auto r = httpDo(url, &body, headers, kMaxSOAPAnswer);
  if (!r) {
    l().Debugln(logger::Quoted(r.error()));
    return {"", r.error()};
  }
  l().Debugf("SOAP Response: %s %s", logger::Quoted(r->status), logger::Quoted(r->body));
  // The body is kept with the error so that AddPortMapping can read the fault code in it.
  if (r->code >= 400) return {r->body, Error(action + ": " + r->status)};
  return {r->body, {}};
}

// Keeps the arguments in the order given. Values and the URN are escaped but names are not, so
// names must be plain XML names. With no arguments the element is empty, with an opening and a
// closing tag.
std::string actionElement(const std::string& action, const std::string& urn,
                          const std::vector<std::pair<std::string, std::string>>& args) {
  std::string out = "<u:" + action + " xmlns:u=\"" + escapeXML(urn) + "\">";
  for (const auto& [name, value] : args) {
    out += "\n\t<" + name + ">" + escapeXML(value) + "</" + name + ">";
  }
  out += args.empty() ? "" : "\n";
  out += "</u:" + action + ">";
  return out;
}

// ---- description

std::vector<pugi::xml_node> childDevices(pugi::xml_node device, std::string_view type) {
  std::vector<pugi::xml_node> out;
  // Looks only at the direct deviceList of this device. Going deeper is left to the caller, which
  // calls it once per level. If the list is missing, the result is empty.
  for (auto d : children(child(device, "deviceList"), "device")) {
    if (text(d, "deviceType") == type) out.push_back(d);
  }
  return out;
}

std::vector<pugi::xml_node> childServices(pugi::xml_node device, std::string_view type) {
  std::vector<pugi::xml_node> out;
  for (auto s : children(child(device, "serviceList"), "service")) {
    if (text(s, "serviceType") == type) out.push_back(s);
  }
  return out;
}

// Walks from the root through the WAN devices and their connection devices to the services, and
// collects those with a control URL. Faulty branches are logged and passed over, so one bad entry
// does not cost the others; it fails only for an unknown root type or when nothing usable is left.
Result<std::vector<IGDService>> getServiceDescriptions(const std::string& location,
                                                       const URL& loc_url, pugi::xml_node root) {
  const std::string root_type = text(root, "deviceType");
  const TypeRow* row = nullptr;
  for (const auto& r : kTypes) {
    if (root_type == r.root) row = &r;
  }
  if (row == nullptr) {
    return Unexpected(Error("[" + location +
                            "] Malformed root device description: not an InternetGatewayDevice."));
  }
  std::vector<IGDService> result;
  auto wan_devices = childDevices(root, row->wan_device);
  // Only logged: the loops below then have nothing to do and the check at the end returns the
  // error.
  if (wan_devices.empty()) {
    l().Infoln(logger::Quoted(location),
               "- malformed InternetGatewayDevice description: no WANDevices specified.");
  }
  for (auto wan : wan_devices) {
    auto connections = childDevices(wan, row->wan_connection);
    if (connections.empty()) {
      l().Infoln(logger::Quoted(location), "- malformed", row->wan_device,
                 "description: no WANConnectionDevices specified.");
    }
    for (auto conn : connections) {
      for (const char* type : row->services) {
        auto services = childServices(conn, type);
        l().Debugln(logger::Quoted(location), "- no services of type", type,
                    " found on connection.");
        for (auto s : services) {
          const std::string control = text(s, "controlURL");
          if (control.empty()) {
            l().Infoln(logger::Quoted(location), "- malformed", type,
                       "description: no control URL.");
            continue;
          }
          // Resolved here, once, against the description's location, so that IGDService can use
          // its URL without knowing where it came from.
          const std::string resolved = ReplaceRawPath(loc_url, control).String();
          l().Debugln(logger::Quoted(location), "- found", type, "with URL",
                      logger::Quoted(resolved));
          result.emplace_back(text(s, "serviceId"), resolved, type);
        }
      }
    }
  }
  if (result.empty()) {
    return Unexpected(Error("[" + location +
                            "] Malformed device description: no compatible service descriptions "
                            "found."));
  }
  return result;
}

// The address the gateway sees us at, from a direct connection to it. Never through the
// dialer's proxy: the local end of a proxied connection is the way to the proxy, and the
// gateway would be told to forward to a wrong internal client.
Result<nat::IP> localIP(const URL& url) {
  auto hp = dialer::SplitHostPort(url.host);
  if (!hp) return Unexpected(hp.error());
  // Drops an IPv6 zone before parsing: "fe80::1%eth0" gives "fe80::1". Without a percent sign the
  // whole host is kept.
  const std::string host = hp->first.substr(0, hp->first.find('%'));
  auto gw = dialer::ParseIP(host);
  int port = 0;
  auto [end, ec] = std::from_chars(hp->second.data(), hp->second.data() + hp->second.size(), port);
  // The port must be digits to the very end: for "80x" from_chars stops at the x, so end falls
  // short and the address is refused.
  if (!gw || ec != std::errc() || end != hp->second.data() + hp->second.size() || port <= 0 ||
      port > 65535) {
    return Unexpected(Errorf("gateway address %q is no IP address and port", url.host));
  }
  // Large enough for either family, and zeroed so that fields not set below are 0.
  sockaddr_storage to{};
  socklen_t to_len = 0;
  if (gw->size() == 4) {
    auto* in = reinterpret_cast<sockaddr_in*>(&to);
    in->sin_family = AF_INET;
    in->sin_port = htons(static_cast<uint16_t>(port));
    std::memcpy(&in->sin_addr, gw->data(), 4);
    to_len = sizeof *in;
  } else {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&to);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(static_cast<uint16_t>(port));
    std::memcpy(&in6->sin6_addr, gw->data(), 16);
    if (auto pct = hp->first.find('%'); pct != std::string::npos) {
      // A link-local address is ambiguous without its interface, so the zone's name is turned into
      // the index that connect needs.
      in6->sin6_scope_id = ::if_nametoindex(hp->first.substr(pct + 1).c_str());
    }
    to_len = sizeof *in6;
  }
  // Non-blocking, so that the wait for a gateway that does not answer is limited by poll and not
  // by the system's much longer connect timeout.
  util::UniqueFd sock(::socket(to.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!sock) return Unexpected(Error::FromErrno(errno, "socket"));
  if (::connect(sock.Get(), reinterpret_cast<sockaddr*>(&to), to_len) != 0) {
    if (errno != EINPROGRESS) return Unexpected(Error::PathError("dial tcp", url.host, errno));
    pollfd p{sock.Get(), POLLOUT, 0};
    int n;
    // A signal starts the wait again with the full second.
    do {
      n = ::poll(&p, 1, 1000);
    } while (n < 0 && errno == EINTR);
    if (n == 0) return Unexpected(Errorf("dial tcp %s: i/o timeout", url.host));
    int err = 0;
    socklen_t len = sizeof err;
    if (n < 0) err = errno;
    // poll also reports a failed connection as writable, so only SO_ERROR tells whether the
    // connect succeeded.
    if (err == 0 && ::getsockopt(sock.Get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    if (err != 0) return Unexpected(Error::PathError("dial tcp", url.host, err));
  }
  sockaddr_storage local{};
  socklen_t local_len = sizeof local;
  // The kernel chose this address when it picked the route to the gateway. That makes it the right
  // one on a machine with several interfaces.
  if (::getsockname(sock.Get(), reinterpret_cast<sockaddr*>(&local), &local_len) != 0) {
    return Unexpected(Error::FromErrno(errno, "getsockname"));
  }
  if (local.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&local);
    const auto* b = reinterpret_cast<const uint8_t*>(&in->sin_addr);
    return nat::IP(b, b + 4);
  }
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&local);
  const auto* b = reinterpret_cast<const uint8_t*>(&in6->sin6_addr);
  return nat::IP(b, b + 16);
}

// ---- SSDP answers

struct Headers {
  // Header names compare without regard to case, so parseHTTPResponse stores them in lower case
  // and Get lowers what it is asked for. A missing header reads as "".
  std::map<std::string, std::string> values;  // lower-cased names
  std::string Get(const std::string& name) const {
    auto it = values.find(ToLower(name));
    return it == values.end() ? "" : it->second;
  }
};

// Reads the status line and headers of an SSDP answer, which is an HTTP response in one datagram.
// Lines may end in CRLF or a bare newline, and anything after the first empty line is ignored.
Result<Headers> parseHTTPResponse(std::string_view data) {
  std::vector<std::string> lines;
  size_t pos = 0;
  // The test includes the end of the data, so empty input still gives one empty line, which the
  // status line check then refuses.
  while (pos <= data.size()) {
    size_t nl = data.find('\n', pos);
    std::string_view line = data.substr(pos, nl == std::string_view::npos ? std::string_view::npos
                                                                           : nl - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  // Only the shape of the status line is checked, not its code.
  if (lines.empty() || !HasPrefix(lines[0], "HTTP/") || lines[0].find(' ') == std::string::npos) {
    return Unexpected(Errorf("malformed HTTP response %q", lines.empty() ? "" : lines[0]));
  }
  Headers h;
  for (size_t i = 1; i < lines.size() && !lines[i].empty(); i++) {
    auto colon = lines[i].find(':');
    if (colon == std::string::npos) {
      return Unexpected(Errorf("malformed MIME header line: %s", lines[i]));
    }
    std::string name = ToLower(TrimSpace(std::string_view(lines[i]).substr(0, colon)));
    // When a header is repeated, its first value counts.
    if (!h.values.contains(name)) {
      h.values[name] = std::string(TrimSpace(std::string_view(lines[i]).substr(colon + 1)));
    }
  }
  return h;
}

// err is set only on failure. An empty list without an error just means there is nothing to search
// on.
std::vector<Interface> listInterfaces(Error& err) {
  {
    std::lock_guard lock(seams_mu);
    if (interfaces_override) return *interfaces_override;
  }
  std::vector<Interface> out;
  struct if_nameindex* list = ::if_nameindex();
  if (list == nullptr) {
    err = Error::FromErrno(errno, "if_nameindex");
    return out;
  }
  // The array ends with an entry whose index is 0. Names are copied into the result because the
  // list is freed right after.
  for (auto* i = list; i->if_index != 0; i++) out.push_back(Interface{i->if_name, i->if_index});
  ::if_freenameindex(list);
  return out;
}

// The port of an override must be numeric, since std::stoi throws otherwise. Without an override
// this is the SSDP multicast group and port.
std::pair<std::string, uint16_t> searchTarget() {
  std::lock_guard lock(seams_mu);
  if (search_address) {
    auto hp = dialer::SplitHostPort(*search_address);
    if (hp) return {hp->first, static_cast<uint16_t>(std::stoi(hp->second))};
  }
  return {"239.255.255.250", 1900};
}

// Runs on its own thread and blocks until the timeout is over, even after an answer, since several
// routers may reply. Failures are logged and end only this search; nothing is reported to
// Discover.
void discoverOn(const Interface& intf, const std::string& device_type,
                std::chrono::nanoseconds timeout, const Chan<std::shared_ptr<IGD>>& results) {
  const std::string msg = SearchMessage(device_type, timeout);
  l().Debugln("Starting discovery of device type", device_type, "on", intf.name);

  util::UniqueFd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock) {
    l().Debugln(Error::FromErrno(errno, "socket"));
    return;
  }
  ip_mreqn mreq{};
  ::inet_pton(AF_INET, "239.255.255.250", &mreq.imr_multiaddr);
  // The index ties both the group membership and the outgoing multicast to this interface.
  // Otherwise the routing table would choose, and the searches could all leave by the same one.
  mreq.imr_ifindex = static_cast<int>(intf.index);
  if (::setsockopt(sock.Get(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) != 0) {
    l().Debugln(Error::FromErrno(errno, "join group on " + intf.name));
    return;
  }
  ::setsockopt(sock.Get(), IPPROTO_IP, IP_MULTICAST_IF, &mreq, sizeof mreq);
  // Port 0 on any address: the system picks a free port, and routers send their answers back to it
  // directly.
  sockaddr_in local{};
  local.sin_family = AF_INET;
  if (::bind(sock.Get(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    l().Debugln(Error::FromErrno(errno, "bind"));
    return;
  }
  // Fixed once, before sending, so that a stream of answers cannot extend the search. Time that
  // ParseResponse spends fetching a description counts against it too.
  const auto deadline = std::chrono::steady_clock::now() + timeout;

  l().Debugln("Sending search request for device type", device_type, "on", intf.name);
  auto [host, port] = searchTarget();
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, host.c_str(), &to.sin_addr);
  if (::sendto(sock.Get(), msg.data(), msg.size(), 0, reinterpret_cast<sockaddr*>(&to),
               sizeof to) < 0) {
    // Saved at once, because formatting the address could change errno.
    const int errnum = errno;
    l().Infoln(Error::PathError("write udp", Sprintf("%s:%d", host, port), errnum));
    return;
  }

  l().Debugln("Listening for UPnP response for device type", device_type, "on", intf.name);
  // No UDP datagram over IPv4 is larger than this, so an answer is never cut short.
  std::vector<char> buf(65536);
  for (;;) {
    // Rounded up: 0.4 ms left becomes a poll of 1 ms. Rounding down would give 0 and end the
    // search early.
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{sock.Get(), POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      l().Infoln("UPnP read:", Error::FromErrno(errno, "poll"));
      break;
    }
    if (ready == 0) break;
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    ssize_t n = ::recvfrom(sock.Get(), buf.data(), buf.size(), 0,
                           reinterpret_cast<sockaddr*>(&from), &from_len);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      l().Infoln("UPnP read:", Error::FromErrno(errno, "read udp"));
      break;
    }
    const auto* b = reinterpret_cast<const uint8_t*>(&from.sin_addr);
    auto igd = ParseResponse(device_type, std::string_view(buf.data(), n), nat::IP(b, b + 4));
    if (!igd) {
      l().Infoln("UPnP parse:", logger::Quoted(igd.error()));
      // A bad answer is passed over and listening goes on, as devices of other types or faulty
      // ones may reply before the router.
      continue;
    }
    results.Send(*igd);
  }
  l().Debugln("Discovery for device type", device_type, "on", intf.name, "finished.");
}

void logServices(const IGD& igd) {
  for (const auto& s : igd.Services()) l().Debugf("* [%q] %q", s.ID, s.URL);
}

}  // namespace

// ---- URL

std::string URL::String() const {
  std::string out = scheme + "://" + host + path;
  if (!query.empty()) out += "?" + query;
  return out;
}

// Removes the port, and the brackets of an IPv6 host without a port: "[::1]" gives "::1".
// ParseResponse needs the bare address to compare it with the sender.
std::string URL::Hostname() const {
  auto hp = dialer::SplitHostPort(host);
  if (hp) return hp->first;
  if (host.size() > 1 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

// Wraps the general parser but refuses spaces and control characters first, then keeps only the
// parts used here.
Result<URL> ParseURL(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f || c == ' ') {
      return Unexpected(Errorf("parse %q: invalid control character in URL", text));
    }
  }
  auto u = util::ParseURL(text);
  if (!u) return Unexpected(u.error());
  URL out;
  out.scheme = u->Scheme;
  out.host = u->Host;
  // The path stays in its escaped form, so String gives back what the gateway wrote and not a
  // decoded path.
  out.path = u->Opaque.empty() ? u->EscapedPath() : u->Opaque;
  out.query = u->RawQuery;
  return out;
}

URL ReplaceRawPath(const URL& location, std::string_view control_url) {
  for (unsigned char c : control_url) {
    if (c < 0x20 || c == 0x7f || c == ' ') return location;  // not a URL
  }
  URL out = location;
  if (control_url.find("://") != std::string_view::npos) {
    auto u = ParseURL(control_url);
    if (!u) return location;
    out.path = u->path;
    out.query = u->query;
    return out;
  }
  // "/ctl?a=1" splits into the path /ctl and the query a=1. Without a question mark the query is
  // cleared, so the location's own query is not carried over.
  auto pieces = Split(control_url, "?");
  const std::string& p = pieces[0];
  out.query = pieces.size() > 1 ? pieces[1] : "";
  // A relative path is appended as it is: /desc.xml and ctl give /desc.xmlctl.
  out.path = HasPrefix(p, "/") ? p : location.path + p;
  return out;
}

// ---- IGDService

Error IGDService::AddPortMapping(const nat::IP& local_ip, const nat::Protocol& protocol,
                                 int internal_port, int external_port,
                                 const std::string& description,
                                 std::chrono::nanoseconds duration) const {
  // The lease is the only thing that may differ between the two tries, so everything else is fixed
  // here. NewRemoteHost is empty to accept traffic from any remote host.
  auto call = [&](int64_t lease_s) {
    return soapRequest(
        URL, URN, "AddPortMapping",
        actionElement("AddPortMapping", URN,
                      {{"NewRemoteHost", ""},
                       {"NewExternalPort", std::to_string(external_port)},
                       {"NewProtocol", protocol},
                       {"NewInternalPort", std::to_string(internal_port)},
                       {"NewInternalClient", local_ip.empty() ? "" : dialer::IPString(local_ip)},
                       {"NewEnabled", "1"},
                       {"NewPortMappingDescription", description},
                       {"NewLeaseDuration", std::to_string(lease_s)}}));
  };
  // Fractions are dropped: 1.5 seconds becomes 1, and anything under a second becomes 0.
  const int64_t lease_s = std::chrono::duration_cast<std::chrono::seconds>(duration).count();
  SOAPResult r = call(lease_s);
  // A transport failure has no answer to decode; it is reported as it is.
  if (!r.err || duration <= std::chrono::nanoseconds::zero() || r.body.empty()) return r.err;
  pugi::xml_document doc;
  if (Error e = decodeXML(r.body, doc)) return e;
  // Finds the UPnP error code in the SOAP fault. If any element on the way is missing the text is
  // empty and does not equal "725", so the first error is returned.
  auto code = path(doc.document_element(), {"Body", "Fault", "detail", "UPnPError", "errorCode"});
  if (std::string(TrimSpace(code.text().get())) == "725") {
    l().Infof("%q allows only permanent port mappings; mapping port %d without a lease", URL,
              external_port);
    // The second answer is final, whatever it is, so a gateway gets at most two requests for a
    // mapping.
    return call(0).err;
  }
  return r.err;
}

// A mapping is identified by remote host, external port and protocol, so the remote host must be
// empty here just as it was when the mapping was added.
Error IGDService::DeletePortMapping(const nat::Protocol& protocol, int external_port) const {
  return soapRequest(URL, URN, "DeletePortMapping",
                     actionElement("DeletePortMapping", URN,
                                   {{"NewRemoteHost", ""},
                                    {"NewExternalPort", std::to_string(external_port)},
                                    {"NewProtocol", protocol}}))
      .err;
}

// An answer without a readable address is not an error: it gives an empty IP, and callers have to
// check for that.
Result<nat::IP> IGDService::GetExternalIPAddress() const {
  SOAPResult r =
      soapRequest(URL, URN, "GetExternalIPAddress", actionElement("GetExternalIPAddress", URN, {}));
  if (r.err) return Unexpected(r.err);
  pugi::xml_document doc;
  if (Error e = decodeXML(r.body, doc)) return Unexpected(e);
  auto node = path(doc.document_element(),
                   {"Body", "GetExternalIPAddressResponse", "NewExternalIPAddress"});
  auto ip = dialer::ParseIP(TrimSpace(node.text().get()));
  return ip ? *ip : nat::IP{};
}

// ---- IGD

IGD::IGD(std::string uuid, std::string friendly_name, std::vector<IGDService> services,
         upnp::URL url, nat::IP local_ip)
    : uuid_(std::move(uuid)),
      friendly_name_(std::move(friendly_name)),
      services_(std::move(services)),
      url_(std::move(url)),
      local_ip_(std::move(local_ip)) {}

// Asks each service in turn and stops at the first failure; mappings already made on earlier
// services stay. On success it returns the port that was asked for, as the gateway does not choose
// another.
Result<int> IGD::AddPortMapping(const nat::Protocol& protocol, int internal_port,
                                int external_port, const std::string& description,
                                std::chrono::nanoseconds lease) {
  for (const auto& s : services_) {
    if (Error e = s.AddPortMapping(local_ip_, protocol, internal_port, external_port, description,
                                   lease)) {
      return Unexpected(e);
    }
  }
  return external_port;
}

// The first service that answers decides, even with an empty IP. If all fail the last error is
// returned, and the initial one is seen only when there are no services.
Result<nat::IP> IGD::GetExternalIPAddress() {
  Error last = Error("no services");
  for (const auto& s : services_) {
    auto r = s.GetExternalIPAddress();
    if (r) return r;
    last = r.error();
  }
  return Unexpected(last);
}

std::string IGD::FriendlyIdentifier() const {
  return "'" + friendly_name_ + "' (" + url_.host.substr(0, url_.host.find(':')) + ")";
}

Error IGD::DeletePortMapping(const nat::Protocol& protocol, int external_port) {
  for (const auto& s : services_) {
    if (Error e = s.DeletePortMapping(protocol, external_port)) return e;
  }
  return {};
}

// ---- discovery

std::string SearchMessage(std::string_view device_type, std::chrono::nanoseconds timeout) {
  // MX tells devices within how many seconds to answer, in whole seconds: a timeout of 10 s gives
  // "MX: 10". The empty line at the end closes the request, and HOST names the multicast group
  // even when a test sends elsewhere.
  return "M-SEARCH * HTTP/1.1\r\n"
         "HOST: 239.255.255.250:1900\r\n"
         "ST: " +
         std::string(device_type) +
         "\r\n"
         "MAN: \"ssdp:discover\"\r\n"
         "MX: " +
         std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timeout).count()) +
         "\r\n"
         "USER-AGENT: " +
         kUserAgent + "\r\n\r\n";
}

// Checks the datagram first and uses the network last: the type, location and USN, then the
// sender's address, then the fetch of the description, and finally a connection to learn our own
// address. Any failed step drops the answer.
Result<std::shared_ptr<IGD>> ParseResponse(std::string_view device_type, std::string_view datagram,
                                           const nat::IP& source_ip) {
  l().Debugln("Handling UPnP response:", logger::Quoted(datagram));
  auto h = parseHTTPResponse(datagram);
  if (!h) return Unexpected(h.error());
  const std::string st = h->Get("ST");
  if (st != device_type) return Unexpected(Error("unrecognized UPnP device of type " + st));
  const std::string location = h->Get("Location");
  if (location.empty()) return Unexpected(Error("invalid IGD response: no location specified"));
  auto url = ParseURL(location);
  // Only logged for now; the error is returned further down, after the USN has been checked.
  if (!url) l().Infoln("Invalid IGD location:", logger::Quoted(url.error()));
  const std::string usn = h->Get("USN");
  if (usn.empty()) return Unexpected(Error("invalid IGD response: USN not specified"));
  // "uuid:2f402f80-...::urn:..." is cut at the double colon and loses its prefix, leaving the
  // UUID. Without a double colon the whole USN is used.
  std::string uuid = usn.substr(0, usn.find("::"));
  if (HasPrefix(uuid, "uuid:")) uuid.erase(0, 5);
  static const RE2 kUUID(
      "[a-fA-F0-9]{8}-[a-fA-F0-9]{4}-[a-fA-F0-9]{4}-[a-fA-F0-9]{4}-[a-fA-F0-9]{12}");
  // A malformed UUID is only logged. It still serves as the device's ID, so it has to tell routers
  // apart but need not be well formed.
  if (!RE2::PartialMatch(uuid, kUUID)) {
    l().Infoln("Invalid IGD response: invalid device UUID", logger::Quoted(uuid),
               "(continuing anyway)");
  }
  if (!url) return Unexpected(url.error());
  // Any host on the network can answer a search; only the one that answered is asked for its
  // description, so an answer cannot make us fetch from somewhere else.
  auto host_ip = dialer::ParseIP(url->Hostname());
  // A location with a host name in place of an IP address is refused too, so no name lookup is
  // ever made for an answer.
  if (!host_ip || !nat::IPEqual(*host_ip, source_ip)) {
    return Unexpected(Errorf("IGD location %q does not name the answering host %s", location,
                             dialer::IPString(source_ip)));
  }
  auto desc = httpDo(location, nullptr, {std::string("User-Agent: ") + kUserAgent},
                     kMaxDescription);
  if (!desc) return Unexpected(desc.error());
  if (desc->code >= 400) return Unexpected(Error("bad status code:" + desc->status));
  auto description = ParseDescription(location, desc->body);
  if (!description) return Unexpected(description.error());
  auto local = localIP(*url);
  if (!local) return Unexpected(local.error());
  return std::make_shared<IGD>(uuid, description->friendly_name,
                               std::move(description->services), *url, *local);
}

// Does no network access, so it can be used on a stored description. The location is needed to
// build the control URLs and appears in messages.
Result<Description> ParseDescription(std::string_view location, std::string_view body) {
  auto url = ParseURL(location);
  if (!url) return Unexpected(url.error());
  pugi::xml_document doc;
  if (Error e = decodeXML(body, doc)) return Unexpected(e);
  // If there is no device element, root is an empty node. Its type then reads as "", matches no
  // row, and getServiceDescriptions returns the error.
  pugi::xml_node root = child(doc.document_element(), "device");
  auto services = getServiceDescriptions(std::string(location), *url, root);
  if (!services) return Unexpected(services.error());
  return Description{text(root, "friendlyName"), std::move(*services)};
}

// The first duration is not used. The call blocks until all searches have ended, roughly the
// timeout plus any fetch still going on.
std::vector<std::shared_ptr<nat::Device>> Discover(std::chrono::nanoseconds,
                                                   std::chrono::nanoseconds timeout) {
  Error err;
  const auto interfaces = listInterfaces(err);
  if (err) {
    l().Infoln("Listing network interfaces:", err);
    return {};
  }
  Chan<std::shared_ptr<IGD>> results;
  // Waiting for the searches is left to this thread so that the calling one is free to receive
  // while they send. It is declared after results and therefore joined before the channel is
  // destroyed.
  std::jthread closer([&] {
    {
      // The inner block exists for its end: leaving it joins each search, so none can still be
      // sending when the channel is closed.
      std::vector<std::jthread> tasks;
      for (const auto& intf : interfaces) {
        for (const auto& row : kTypes) {
          // The interface and the type are copied because the loop variables move on. Three
          // interfaces and two types make six threads.
          tasks.emplace_back([&, row_type = std::string(row.root), intf] {
            discoverOn(intf, row_type, timeout, results);
          });
        }
      }
    }
    results.Close();
  });
  std::vector<std::shared_ptr<nat::Device>> out;
  std::set<std::string> seen;
  // Ends once the channel is closed and empty, which is the only sign that all searches are done.
  while (auto igd = results.Recv()) {
    // A router reached over two interfaces, or answering for both types, arrives more than once.
    // The first to arrive is kept, with the local address found for it.
    if (!seen.insert((*igd)->ID()).second) {
      l().Debugf("Skipping duplicate result %q with services:", (*igd)->ID());
      logServices(**igd);
      continue;
    }
    l().Debugf("UPnP discovery result %q with services:", (*igd)->ID());
    logServices(**igd);
    out.push_back(*igd);
  }
  return out;
}

// Applies to searches that start afterwards. Passing nullopt brings back the multicast group.
void SetSearchAddressForTesting(std::optional<std::string> host_port) {
  std::lock_guard lock(seams_mu);
  search_address = std::move(host_port);
}

// An override that is set but empty means no interfaces at all, unlike nullopt, which goes back to
// asking the system.
void SetInterfacesForTesting(std::optional<std::vector<Interface>> interfaces) {
  std::lock_guard lock(seams_mu);
  interfaces_override = std::move(interfaces);
}

}  // namespace qm::upnp

// Named by the linker option of the package so that this file, and the registration with
// it, is part of every program that links the package.
extern "C" {
// The initialiser runs with the program's other globals, which registers Discover without a call
// from main. The value 1 has no meaning of its own; the variable is there for the side effect.
[[maybe_unused]] int qm_upnp_provider = [] {
  qm::nat::RegisterProvider(qm::upnp::Discover);
  return 1;
}();
}
