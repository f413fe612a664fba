/*
 * Tests the UPnP client against a fake gateway on loopback and against literal datagrams and
 * descriptions. The pure text steps come first: the search message, control URL resolution and
 * description parsing. ParseResponse then takes one search answer through header checks, the fetch
 * of the description and the build of an IGD, and SOAPTest calls a service directly, with no
 * search before it. DiscoverTest runs the whole path and redirects the search address and
 * interface list, which are shared state that its TearDown must restore. Expected requests and
 * error messages are mostly compared in full, so a change of wording or header order in the client
 * shows up here.
 */
#include "upnp/upnp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "dialer/dialer.h"
#include "dialer/dialer_internal.h"
#include "logger/logger.h"
#include "testing/hostile.h"
#include "upnp/fakegateway.h"

namespace qm::upnp {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testing::FakeGateway;
using testing::HTTPReply;
using ::testing::HasSubstr;

const std::string kIGD1 = "urn:schemas-upnp-org:device:InternetGatewayDevice:1";
const std::string kIGD2 = "urn:schemas-upnp-org:device:InternetGatewayDevice:2";
const std::string kWANIP1 = "urn:schemas-upnp-org:service:WANIPConnection:1";
const std::string kUUID = "2f402f80-da50-11e1-9b23-00178809ea66";
// Serves as the source address of the answers, because the fake gateway's base URL is on
// 127.0.0.1. A description is fetched only when the Location names the answering host, so another
// address here would make the tests that need a fetch fail.
const nat::IP kLoopback = {127, 0, 0, 1};

// MX carries the timeout in whole seconds with the fraction cut off: 10 s gives 10, and 2500 ms
// gives 2. The header order and the closing blank line are part of the expected bytes.
TEST(Search, MessageBytes) {
  EXPECT_EQ(SearchMessage(kIGD1, seconds(10)),
            "M-SEARCH * HTTP/1.1\r\nHOST: 239.255.255.250:1900\r\n"
            "ST: urn:schemas-upnp-org:device:InternetGatewayDevice:1\r\n"
            "MAN: \"ssdp:discover\"\r\nMX: 10\r\nUSER-AGENT: quillmere/1.0\r\n\r\n");
  EXPECT_THAT(SearchMessage(kIGD2, milliseconds(2500)),
              HasSubstr("ST: " + kIGD2 + "\r\nMAN: \"ssdp:discover\"\r\nMX: 2\r\n"));
}

// The scheme and host come from the Location, while the path and query come from the control URL.
// A control path with a leading slash replaces the Location's path; one without is appended as it
// stands, so "ctl" after "/desc.xml" gives "/desc.xmlctl". The Location's own query is dropped:
// "?a=1" with "/c" leaves no query. A second "?" ends the query, so "/c?x=1?y=2" keeps only "x=1".
TEST(ReplaceRawPath, Cases) {
  struct Case {
    std::string location, control, want;
  } cases[] = {
      {"http://192.168.1.1:5000/rootDesc.xml", "/ctl/IPConn", "http://192.168.1.1:5000/ctl/IPConn"},
      {"http://192.168.1.1:5000/desc.xml", "ctl", "http://192.168.1.1:5000/desc.xmlctl"},
      {"http://192.168.1.1:5000/desc.xml", "", "http://192.168.1.1:5000/desc.xml"},
      {"http://192.168.1.1:5000/desc.xml?a=1", "?x=1", "http://192.168.1.1:5000/desc.xml?x=1"},
      {"http://192.168.1.1:5000/desc.xml?a=1", "/c?x=1?y=2", "http://192.168.1.1:5000/c?x=1"},
      {"http://192.168.1.1:5000/desc.xml?a=1", "/c", "http://192.168.1.1:5000/c"},
      // A control URL naming a host of its own keeps the Location's scheme and host.
      {"http://192.168.1.1:5000/rootDesc.xml", "http://10.6.6.6:80/evil?q=1",
       "http://192.168.1.1:5000/evil?q=1"},
      // Not a URL: the Location is used unchanged.
      {"http://192.168.1.1:5000/rootDesc.xml", "/ctl\x01", "http://192.168.1.1:5000/rootDesc.xml"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.control);
    auto loc = ParseURL(c.location);
    ASSERT_TRUE(loc);
    EXPECT_EQ(ReplaceRawPath(*loc, c.control).String(), c.want);
  }
}

// A description and control server answering like a working router at 203.0.113.9.
HTTPReply router(const std::string& line, const std::string& body) {
  // Requests are told apart by the start of the request line. Both SOAP actions post to the same
  // control path, so only the body shows which one was called.
  if (line.starts_with("GET /rootDesc.xml")) return {200, "OK", testing::Description()};
  if (line.starts_with("POST /ctl/IPConn")) {
    if (body.find("GetExternalIPAddress") != std::string::npos) {
      return {200, "OK", testing::ExternalIPAnswer("203.0.113.9")};
    }
    // A mapping call is answered with an empty body, which the client must accept as success when
    // the status is 200.
    return {200, "OK", ""};
  }
  return {404, "Not Found", ""};
}

// Each row breaks one step of ParseResponse and leaves the rest valid, so the message tells which
// check fired. The header rows fail before a description is needed; the rows whose Location ends
// in /missing, /notigd or /noservice pass the header checks and fail on what the gateway serves
// there.
TEST(ParseResponse, Errors) {
  FakeGateway gw([](const std::string& line, const std::string& body) {
    if (line.starts_with("GET /missing")) return HTTPReply{404, "Not Found", ""};
    if (line.starts_with("GET /notigd")) {
      return HTTPReply{200, "OK", testing::Description("urn:schemas-upnp-org:device:Printer:1")};
    }
    if (line.starts_with("GET /noservice")) {
      return HTTPReply{200, "OK", testing::Description(kIGD1, "")};
    }
    if (line.starts_with("GET /notxml")) return HTTPReply{200, "OK", "hello"};
    return router(line, body);
  });
  // A USN has the form "uuid:<id>::<type>". The error rows reuse this valid one so that the USN is
  // not what fails, except in the row that leaves it empty.
  const std::string usn = "uuid:" + kUUID + "::" + kIGD1;
  struct Case {
    const char* name;
    std::string datagram;
    std::string want;
  } cases[] = {
      {"other type", FakeGateway::Answer(kIGD2, gw.base() + "/rootDesc.xml", usn),
       "unrecognized UPnP device of type " + kIGD2},
      {"no location", FakeGateway::Answer(kIGD1, "", usn),
       "invalid IGD response: no location specified"},
      {"no usn", FakeGateway::Answer(kIGD1, gw.base() + "/rootDesc.xml", ""),
       "invalid IGD response: USN not specified"},
      {"not http", "NOTIFY * HTTP/1.1\r\n\r\n", "malformed HTTP response \"NOTIFY * HTTP/1.1\""},
      {"status", FakeGateway::Answer(kIGD1, gw.base() + "/missing", usn),
       "bad status code:404 Not Found"},
      {"root type", FakeGateway::Answer(kIGD1, gw.base() + "/notigd", usn),
       "[" + gw.base() + "/notigd] Malformed root device description: not an "
                         "InternetGatewayDevice."},
      {"no services", FakeGateway::Answer(kIGD1, gw.base() + "/noservice", usn),
       "[" + gw.base() +
           "/noservice] Malformed device description: no compatible service descriptions found."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseResponse(kIGD1, c.datagram, kLoopback);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
  }
  // Kept out of the table because the table compares whole messages, and here only the mention of
  // XML is fixed.
  auto notxml = ParseResponse(kIGD1, FakeGateway::Answer(kIGD1, gw.base() + "/notxml", usn),
                              kLoopback);
  ASSERT_FALSE(notxml);
  EXPECT_THAT(notxml.error().message(), HasSubstr("XML"));
}

// Shows where each field of an IGD comes from. The ID is the part of the USN between "uuid:" and
// "::"; the friendly name and services come from the description; the host in FriendlyIdentifier
// is the Location's without its port; the local address is our end of the connection to the
// gateway.
TEST(ParseResponse, GatewayFromUSNAndDescription) {
  FakeGateway gw(router);
  auto r = ParseResponse(
      kIGD1, FakeGateway::Answer(kIGD1, gw.base() + "/rootDesc.xml", "uuid:" + kUUID + "::" + kIGD1),
      kLoopback);
  ASSERT_TRUE(r) << r.error().message();
  auto& igd = **r;
  EXPECT_EQ(igd.ID(), kUUID);
  EXPECT_EQ(igd.FriendlyName(), "Fake Router");
  EXPECT_EQ(igd.FriendlyIdentifier(), "'Fake Router' (127.0.0.1)");
  EXPECT_EQ(igd.GetLocalIPAddress(), kLoopback);
  ASSERT_EQ(igd.Services().size(), 1u);
  EXPECT_EQ(igd.Services()[0].ID, "urn:upnp-org:serviceId:WANIPConn1");
  EXPECT_EQ(igd.Services()[0].URN, kWANIP1);
  // The description holds a control path, and the service holds the full URL built from it and the
  // Location, ready to be posted to.
  EXPECT_EQ(igd.Services()[0].URL, gw.base() + "/ctl/IPConn");
  auto ext = igd.GetExternalIPAddress();
  ASSERT_TRUE(ext) << ext.error().message();
  EXPECT_EQ(dialer::IPString(*ext), "203.0.113.9");
}

TEST(ParseResponse, LocationOfAnotherHostIsNotFetched) {
  FakeGateway gw(router);
  // Same port and path as the gateway, so the host is the one thing that differs from the
  // answering address 127.0.0.1.
  const std::string other = "http://127.0.0.2:" + std::to_string(gw.http_port()) + "/rootDesc.xml";
  auto r = ParseResponse(kIGD1, FakeGateway::Answer(kIGD1, other, "uuid:" + kUUID), kLoopback);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("does not name the answering host"));
  // The error alone could also come after a failed fetch. The empty request list shows that the
  // gateway saw no request.
  EXPECT_TRUE(gw.Requests().empty());
}

// The gateway holds back its answer, so the call can end only through the client's limit of 5 s
// for the whole request. The lower bound of 4.5 s shows that the limit ended it and not an early
// failure; the upper bound of 6.5 s leaves room for a slow machine.
TEST(ParseResponse, SilentDescriptionCostsAtMostTheRequestTimeout) {
  FakeGateway gw([](const std::string&, const std::string&) { return HTTPReply{200, "OK", "", true}; });
  const auto start = std::chrono::steady_clock::now();
  auto r = ParseResponse(
      kIGD1, FakeGateway::Answer(kIGD1, gw.base() + "/rootDesc.xml", "uuid:" + kUUID), kLoopback);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_LT(took, milliseconds(6500));
  EXPECT_GE(took, milliseconds(4500));
}

TEST(ParseDescription, ServicesInTypeOrderByLocalName) {
  const std::string ppp =
      "<service><serviceType>urn:schemas-upnp-org:service:WANPPPConnection:1</serviceType>"
      "<serviceId>ppp</serviceId><controlURL>ctl/ppp</controlURL></service>";
  const std::string ip =
      "<service><serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>"
      "<serviceId>ip</serviceId><controlURL>/ctl/ip</controlURL><x:extra xmlns:x=\"y\"/></service>";
  // A service with an empty control URL cannot be called, so it must be left out of the result
  // without spoiling the services next to it.
  const std::string no_url =
      "<service><serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>"
      "<serviceId>broken</serviceId><controlURL></controlURL></service>";
  // The document order is PPP, broken, IP, the reverse of the expected result. The Location ends
  // in a slash so that both kinds of control URL give usable results: "/ctl/ip" replaces "/desc/",
  // and "ctl/ppp" is appended to give "/desc/ctl/ppp".
  auto d = ParseDescription("http://192.168.1.1:5000/desc/", testing::Description(kIGD1, ppp + no_url + ip));
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->friendly_name, "Fake Router");
  ASSERT_EQ(d->services.size(), 2u);
  // WANIPConnection before WANPPPConnection, whatever the document order.
  EXPECT_EQ(d->services[0].ID, "ip");
  EXPECT_EQ(d->services[0].URL, "http://192.168.1.1:5000/ctl/ip");
  EXPECT_EQ(d->services[1].ID, "ppp");
  EXPECT_EQ(d->services[1].URL, "http://192.168.1.1:5000/desc/ctl/ppp");
  EXPECT_EQ(d->services[1].URN, "urn:schemas-upnp-org:service:WANPPPConnection:1");

  // Prefixed elements are matched by their local name.
  const std::string prefixed =
      R"(<?xml version="1.0"?><d:root xmlns:d="urn:schemas-upnp-org:device-1-0"><d:device>)"
      R"(<d:deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:2</d:deviceType>)"
      R"(<d:friendlyName>R2</d:friendlyName><d:deviceList><d:device>)"
      R"(<d:deviceType>urn:schemas-upnp-org:device:WANDevice:2</d:deviceType><d:deviceList>)"
      R"(<d:device><d:deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:2</d:deviceType>)"
      R"(<d:serviceList><d:service><d:serviceType>urn:schemas-upnp-org:service:WANIPConnection:2)"
      R"(</d:serviceType><d:serviceId>v2</d:serviceId><d:controlURL>/c</d:controlURL></d:service>)"
      R"(</d:serviceList></d:device></d:deviceList></d:device></d:deviceList></d:device></d:root>)";
  auto v2 = ParseDescription("http://192.168.1.1:5000/d.xml", prefixed);
  ASSERT_TRUE(v2) << v2.error().message();
  // Also covers version 2: the root, the WAN device and the connection device all carry ":2", and
  // the WANIPConnection:2 service below them is accepted.
  ASSERT_EQ(v2->services.size(), 1u);
  EXPECT_EQ(v2->services[0].URN, "urn:schemas-upnp-org:service:WANIPConnection:2");
}

TEST(ParseDescription, Rejections) {
  // A v1 root whose WAN device is of version 2 offers nothing.
  std::string mixed = testing::Description();
  // Both strings are 11 characters long, so only the version digit changes. The root stays at
  // version 1, and the versions along the device tree no longer agree.
  mixed.replace(mixed.find("WANDevice:1"), 11, "WANDevice:2");
  auto r = ParseDescription("http://192.168.1.1:5000/d.xml", mixed);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "[http://192.168.1.1:5000/d.xml] Malformed device description: no compatible service "
            "descriptions found.");

  // Entities declared in the document are never expanded.
  std::string with_dtd = testing::Description();
  // A replace of length 0 inserts the DTD in front of the root element. The next line then swaps
  // the friendly name for a reference to the entity declared there.
  with_dtd.replace(with_dtd.find("<root"), 0, "<!DOCTYPE root [<!ENTITY x \"EXPANDED\">]>");
  with_dtd.replace(with_dtd.find("Fake Router"), 11, "&x;");
  auto d = ParseDescription("http://192.168.1.1:5000/d.xml", with_dtd);
  ASSERT_TRUE(d) << d.error().message();
  // The document is still accepted and the reference stays as literal text. "EXPANDED" here would
  // mean that the parser had followed a declaration sent by the gateway.
  EXPECT_EQ(d->friendly_name, "&x;");
}

// Builds a service straight from the gateway's control URL, so these tests see only SOAP traffic
// and their request counts include no description fetch.
class SOAPTest : public ::testing::Test {
 protected:
  IGDService Service(const FakeGateway& gw) {
    return IGDService("urn:upnp-org:serviceId:WANIPConn1", gw.base() + "/ctl/IPConn", kWANIP1);
  }
  // The body starts 4 characters after the start of the first blank line. The request must contain
  // one, as there is no check for a failed find.
  static std::string Body(const std::string& request) {
    return request.substr(request.find("\r\n\r\n") + 4);
  }
};

std::string addBody(int external, int internal, int lease) {
  return "<?xml version=\"1.0\" ?>\n"
         "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
         "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">\n"
         "\t<s:Body><u:AddPortMapping xmlns:u=\"urn:schemas-upnp-org:service:WANIPConnection:1\">\n"
         "\t<NewRemoteHost></NewRemoteHost>\n"
         "\t<NewExternalPort>" + std::to_string(external) + "</NewExternalPort>\n"
         "\t<NewProtocol>TCP</NewProtocol>\n"
         "\t<NewInternalPort>" + std::to_string(internal) + "</NewInternalPort>\n"
         "\t<NewInternalClient>192.168.1.5</NewInternalClient>\n"
         "\t<NewEnabled>1</NewEnabled>\n"
         "\t<NewPortMappingDescription>quillmere-" + std::to_string(external) +
         "</NewPortMappingDescription>\n"
         "\t<NewLeaseDuration>" + std::to_string(lease) + "</NewLeaseDuration>\n"
         "</u:AddPortMapping></s:Body>\n</s:Envelope>\n";
}

TEST_F(SOAPTest, AddPortMappingRequestBytes) {
  FakeGateway gw(router);
  Error err = Service(gw).AddPortMapping({192, 168, 1, 5}, nat::TCP, 22000, 40001,
                                         "quillmere-40001", std::chrono::minutes(60));
  ASSERT_FALSE(err) << err.message();
  ASSERT_EQ(gw.Requests().size(), 1u);
  // The lease of 60 minutes goes out as 3600 seconds.
  const std::string body = addBody(40001, 22000, 3600);
  // The whole request is compared, including header order and spelling. Content-Length is computed
  // from the expected body, so a change to the envelope needs a change only in addBody.
  EXPECT_EQ(gw.Requests()[0],
            "POST /ctl/IPConn HTTP/1.1\r\n"
            "Host: 127.0.0.1:" + std::to_string(gw.http_port()) + "\r\n"
            "Content-Type: text/xml; charset=\"utf-8\"\r\n"
            "User-Agent: quillmere/1.0\r\n"
            "SOAPAction: \"urn:schemas-upnp-org:service:WANIPConnection:1#AddPortMapping\"\r\n"
            "Connection: Close\r\n"
            "Cache-Control: no-cache\r\n"
            "Pragma: no-cache\r\n"
            "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
}

TEST_F(SOAPTest, PermanentOnlyGatewayIsAskedAgainWithoutLease) {
  // Declared before the gateway because the handler holds a reference to it; the gateway is
  // destroyed first.
  int calls = 0;
  FakeGateway gw([&](const std::string&, const std::string&) {
    // Only the first call gets fault 725. A client that did not retry would return the fault, and
    // one that retried without need would be caught by the request count.
    return calls++ == 0 ? HTTPReply{500, "Internal Server Error", testing::Fault(725)}
                        : HTTPReply{200, "OK", ""};
  });
  Error err = Service(gw).AddPortMapping({192, 168, 1, 5}, nat::TCP, 22000, 40001,
                                         "quillmere-40001", std::chrono::minutes(60));
  ASSERT_FALSE(err) << err.message();
  auto reqs = gw.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(Body(reqs[0]), addBody(40001, 22000, 3600));
  // The second request differs from the first in the lease alone, 0 in place of 3600, which asks
  // for a permanent mapping.
  EXPECT_EQ(Body(reqs[1]), addBody(40001, 22000, 0));
}

// Covers the answers that must not lead to a second request. Only fault 725 together with a
// nonzero lease is worth a retry: fault 718 fails at once, and so does 725 when the lease was
// already 0.
TEST_F(SOAPTest, FaultsAndUndecodableAnswers) {
  struct Case {
    const char* name;
    HTTPReply reply;
    std::chrono::minutes lease;
    std::string want;  // substring of the error
    size_t requests;
  } cases[] = {
      {"other fault", {500, "Internal Server Error", testing::Fault(718)}, std::chrono::minutes(60),
       "AddPortMapping: 500 Internal Server Error", 1},
      // The decoding error is reported, not the status.
      {"body not XML", {500, "Internal Server Error", "oops"}, std::chrono::minutes(60),
       "XML syntax error", 1},
      // Without a lease there is nothing to retry, and the status is the error.
      {"725 without lease", {500, "Internal Server Error", testing::Fault(725)},
       std::chrono::minutes(0), "AddPortMapping: 500 Internal Server Error", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new gateway for each case starts with an empty request list, so the count below belongs to
    // this case alone.
    FakeGateway gw([&](const std::string&, const std::string&) { return c.reply; });
    Error err = Service(gw).AddPortMapping({192, 168, 1, 5}, nat::TCP, 22000, 40001, "d", c.lease);
    ASSERT_TRUE(err);
    EXPECT_THAT(err.message(), HasSubstr(c.want));
    EXPECT_EQ(gw.Requests().size(), c.requests);
  }
}

// The gateway's answer is text from another host, and a raw line break in it could pass for a log
// line of its own. Each hostile text is sent inside a fault body, and every captured message must
// stay on one line.
TEST_F(SOAPTest, GatewayAnswerIsOneQuotedTokenInTheDebugDump) {
  logger::DefaultLogger().SetDebug("upnp", true);
  for (const auto& h : ::qm::testing::HostileTexts()) {
    SCOPED_TRACE(h.what);
    FakeGateway gw([&](const std::string&, const std::string&) {
      return HTTPReply{500, "Internal Server Error", "<fault>" + h.text + "</fault>"};
    });
    logger::Capture cap;
    EXPECT_FALSE(Service(gw).GetExternalIPAddress());
    auto dump = cap.Containing("SOAP Response:");
    ASSERT_EQ(dump.size(), 1u);
    // The quoted form has its outer quotes cut off because the hostile text sits inside a longer
    // token: the quote opens before "<fault>", not before the text itself.
    EXPECT_THAT(dump[0], HasSubstr("<fault>" + h.quoted.substr(1, h.quoted.size() - 2)));
    for (const auto& m : cap.Messages()) EXPECT_TRUE(::qm::testing::OneLine(m)) << m;
  }
  logger::DefaultLogger().SetDebug("upnp", false);
}

// The caller must therefore test the address for emptiness as well as the result for an error.
TEST_F(SOAPTest, ExternalAddressThatDoesNotParseIsEmpty) {
  FakeGateway gw([](const std::string&, const std::string&) {
    return HTTPReply{200, "OK", testing::ExternalIPAnswer("not-an-ip")};
  });
  auto r = Service(gw).GetExternalIPAddress();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->empty());
  EXPECT_THAT(gw.Requests()[0],
              HasSubstr("<u:GetExternalIPAddress xmlns:u=\"" + kWANIP1 +
                        "\"></u:GetExternalIPAddress>"));
}

// Limits Discover to the loopback interface and to the fake gateway's SSDP port, so no search
// leaves the machine. The gateway is a member and so is already listening when SetUp asks for its
// port.
class DiscoverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetInterfacesForTesting(std::vector<Interface>{{"lo", 1}});
    SetSearchAddressForTesting("127.0.0.1:" + std::to_string(gw_.ssdp_port()));
  }
  void TearDown() override {
    SetInterfacesForTesting(std::nullopt);
    SetSearchAddressForTesting(std::nullopt);
  }
  FakeGateway gw_{router};
};

// With one interface, Discover sends one search for each device type. Only the version 1 search is
// answered, twice with the same USN, and the two answers must give one device.
TEST_F(DiscoverTest, SearchesBothTypesAndDropsDuplicates) {
  gw_.SetSSDPAnswer([this](const std::string& search) {
    std::vector<std::string> out;
    // The match includes the line end, so the whole ST value has to be equal and not just its
    // beginning.
    if (search.find("ST: " + kIGD1 + "\r\n") != std::string::npos) {
      // The same router answers twice.
      for (int i = 0; i < 2; i++) {
        out.push_back(FakeGateway::Answer(kIGD1, gw_.base() + "/rootDesc.xml",
                                          "uuid:" + kUUID + "::" + kIGD1));
      }
    }
    return out;
  });
  const auto start = std::chrono::steady_clock::now();
  auto devices = Discover(seconds(0), milliseconds(1500));
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0]->ID(), kUUID);
  // Discover listens for the full timeout even though the answers are there early, since more
  // gateways could still reply.
  EXPECT_GE(took, milliseconds(1500));
  EXPECT_LT(took, milliseconds(4000));

  auto searches = gw_.Searches();
  ASSERT_EQ(searches.size(), 2u);
  // The two searches may arrive in either order. Sorting puts version 1 first, as the messages
  // differ only in the last digit of the device type.
  std::sort(searches.begin(), searches.end());
  EXPECT_EQ(searches[0], SearchMessage(kIGD1, milliseconds(1500)));
  EXPECT_EQ(searches[1], SearchMessage(kIGD2, milliseconds(1500)));
}

// Header values, header lines and whole answers of LAN hosts reach the log quoted, at every
// level.
TEST_F(DiscoverTest, AnswersOfOtherHostsAreQuotedInTheLog) {
  logger::DefaultLogger().SetDebug("upnp", true);
  for (const auto& h : ::qm::testing::HostileTexts()) {
    SCOPED_TRACE(h.what);
    // The text without its outer quotes, for the checks where it is only part of a longer quoted
    // token.
    const std::string inner = h.quoted.substr(1, h.quoted.size() - 2);
    gw_.SetSSDPAnswer([&](const std::string& search) {
      std::vector<std::string> out;
      if (search.find("ST: " + kIGD1 + "\r\n") == std::string::npos) return out;
      // Three answers carry the hostile text in three places: after the device type, as the device
      // UUID, and in a header line that has no colon. Each reaches the log through a different
      // message.
      out.push_back(
          FakeGateway::Answer(kIGD1 + h.text, gw_.base() + "/rootDesc.xml", "uuid:" + kUUID));
      out.push_back(FakeGateway::Answer(kIGD1, gw_.base() + "/rootDesc.xml", "uuid:" + h.text));
      out.push_back("HTTP/1.1 200 OK\r\nbad line " + h.text + "\r\n\r\n");
      return out;
    });
    logger::Capture cap;
    (void)Discover(seconds(0), milliseconds(500));
    // Holds for every text, including those skipped below, so the checks that end the loop body
    // early come after it.
    for (const auto& m : cap.Messages()) EXPECT_TRUE(::qm::testing::OneLine(m)) << m;
    // The whole answer is logged for each of the three, also for those that are then rejected.
    EXPECT_EQ(cap.Containing("Handling UPnP response:").size(), 3u);
    // A newline ends a header line, so only the other texts stay whole inside one.
    if (h.text.find('\n') != std::string::npos) continue;
    auto st = cap.Containing("unrecognized UPnP device of type " + kIGD1);
    ASSERT_EQ(st.size(), 1u) << ::testing::PrintToString(st);
    EXPECT_NE(st[0].find(inner), std::string::npos) << st[0];
    auto usn = cap.Containing("invalid device UUID");
    ASSERT_EQ(usn.size(), 1u);
    // Here the UUID is the complete quoted value, so the quotes must stand directly around the
    // text. In the device type check above, the text follows the type inside the same quotes.
    EXPECT_NE(usn[0].find("\"" + inner + "\""), std::string::npos) << usn[0];
    // A colon would make the line a header of its own.
    if (h.text.find(':') != std::string::npos) continue;
    auto line = cap.Containing("malformed MIME header line");
    ASSERT_EQ(line.size(), 1u);
    EXPECT_NE(line[0].find("bad line " + inner), std::string::npos) << line[0];
  }
  logger::DefaultLogger().SetDebug("upnp", false);
}

TEST_F(DiscoverTest, FailedSearchSendSaysWhy) {
  // A broadcast address without the broadcast option: the kernel refuses the send.
  SetSearchAddressForTesting("255.255.255.255:1900");
  // Opened before the search, since the failure is reported only through the log and not by
  // Discover's result.
  logger::Capture cap;
  (void)Discover(seconds(0), milliseconds(100));
  auto failed = cap.Containing("write udp 255.255.255.255:1900");
  // Two device types are searched for, so the message may be logged more than once; the first is
  // enough.
  ASSERT_FALSE(failed.empty());
  EXPECT_EQ(failed[0], "write udp 255.255.255.255:1900: permission denied");
}

// Sets a proxy that refuses everything, with no direct fall-back, for one test.
class DeadProxy {
 public:
  // The dialer keeps the proxy settings it has read, so it must reload after the variables are
  // changed. no_proxy is removed because it could exempt loopback and let a connection pass around
  // the proxy.
  DeadProxy() {
    ::setenv("all_proxy", "socks5://127.0.0.1:1", 1);
    ::setenv("ALL_PROXY_NO_FALLBACK", "1", 1);
    ::unsetenv("no_proxy");
    dialer::internal::ReloadFromEnvironment();
  }
  // Clears the proxy variables before the reload, so that later tests do not dial through the dead
  // proxy.
  ~DeadProxy() {
    ::unsetenv("all_proxy");
    ::unsetenv("ALL_PROXY_NO_FALLBACK");
    dialer::internal::ReloadFromEnvironment();
  }
};

TEST(ParseResponse, GatewayIsReachedWithoutTheProxy) {
  FakeGateway gw(router);
  DeadProxy proxy;
  // DialTimeout takes "host:port", so the scheme is cut from the base URL.
  const std::string host = gw.base().substr(std::string("http://").size());
  // Proves that the dead proxy is in force: an ordinary dial to the gateway has to fail. Without
  // this check, the success below would say nothing about going around the proxy.
  ASSERT_FALSE(dialer::DialTimeout("tcp", host, seconds(1))) << "the proxy is in the way";
  auto r = ParseResponse(
      kIGD1, FakeGateway::Answer(kIGD1, gw.base() + "/rootDesc.xml", "uuid:" + kUUID), kLoopback);
  ASSERT_TRUE(r) << r.error().message();
  // The internal client told to the gateway is our own end of a direct connection.
  EXPECT_EQ((*r)->GetLocalIPAddress(), kLoopback);
}

// Nothing in this test registers a provider, so it must have happened before the test runs. Only
// the number is checked, not which provider it is.
TEST(Registration, ProviderIsRegistered) { EXPECT_GE(nat::Providers().size(), 1u); }

}  // namespace
}  // namespace qm::upnp
