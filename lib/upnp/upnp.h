// UPnP Internet Gateway Devices as gateways of the port-mapping service.
//
// Discover searches every network interface for IGD v1 and v2 devices over SSDP, reads each
// answer's device description and keeps the WAN IP and PPP connection services. A description
// is fetched only from the host that answered the search, over plain HTTP without any proxy,
// within 2 s to connect and 5 s in all, and at most 1 MiB of it is read. SOAP calls have the
// same time limits and read at most 64 KiB of an answer.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nat/nat.h"

namespace qm::upnp {

// The parts of a URL the gateway client works with.
struct URL {
  std::string scheme;
  std::string host;  // host and port as written
  std::string path;
  std::string query;  // without "?"
  std::string String() const;
  std::string Hostname() const;
};
Result<URL> ParseURL(std::string_view text);

class IGDService {
 public:
  IGDService(std::string id, std::string url, std::string urn)
      : ID(std::move(id)), URL(std::move(url)), URN(std::move(urn)) {}

  // Asks for external_port to be forwarded to internal_port on local_ip. A gateway that allows
  // only permanent mappings (fault 725) is asked again without a lease.
  Error AddPortMapping(const nat::IP& local_ip, const nat::Protocol& protocol, int internal_port,
                       int external_port, const std::string& description,
                       std::chrono::nanoseconds duration) const;
  Error DeletePortMapping(const nat::Protocol& protocol, int external_port) const;
  // An answer whose address does not parse gives an empty address and no error.
  Result<nat::IP> GetExternalIPAddress() const;

  std::string ID;
  std::string URL;
  std::string URN;
};

class IGD : public nat::Device {
 public:
  IGD(std::string uuid, std::string friendly_name, std::vector<IGDService> services,
      upnp::URL url, nat::IP local_ip);

  // Maps on every service; the first error is the result. A UPnP gateway maps exactly the port
  // asked for or fails.
  Result<int> AddPortMapping(const nat::Protocol& protocol, int internal_port, int external_port,
                             const std::string& description,
                             std::chrono::nanoseconds lease) override;
  Result<nat::IP> GetExternalIPAddress() override;
  nat::IP GetLocalIPAddress() override { return local_ip_; }
  std::string ID() const override { return uuid_; }

  const std::string& FriendlyName() const { return friendly_name_; }
  // "'<friendly name>' (<host>)".
  std::string FriendlyIdentifier() const;
  const upnp::URL& URL() const { return url_; }
  const std::vector<IGDService>& Services() const { return services_; }
  Error DeletePortMapping(const nat::Protocol& protocol, int external_port);

 private:
  std::string uuid_;
  std::string friendly_name_;
  std::vector<IGDService> services_;
  upnp::URL url_;
  nat::IP local_ip_;
};

// The gateways found within timeout, in order of arrival; renewal is not used.
std::vector<std::shared_ptr<nat::Device>> Discover(std::chrono::nanoseconds renewal,
                                                   std::chrono::nanoseconds timeout);

// The search datagram for device_type.
std::string SearchMessage(std::string_view device_type, std::chrono::nanoseconds timeout);
// One answer to a search for device_type, sent from source_ip.
Result<std::shared_ptr<IGD>> ParseResponse(std::string_view device_type, std::string_view datagram,
                                           const nat::IP& source_ip);
// The root device's friendly name and its WAN connection services from a device description
// fetched from location.
struct Description {
  std::string friendly_name;
  std::vector<IGDService> services;
};
Result<Description> ParseDescription(std::string_view location, std::string_view body);
// The control URL resolved against the description's location.
upnp::URL ReplaceRawPath(const upnp::URL& location, std::string_view control_url);

struct Interface {
  std::string name;
  unsigned index = 0;
};

// Tests send searches to their own answerer ("127.0.0.1:port") on their own interfaces;
// nullopt restores the multicast group and the host's interfaces.
void SetSearchAddressForTesting(std::optional<std::string> host_port);
void SetInterfacesForTesting(std::optional<std::vector<Interface>> interfaces);

}  // namespace qm::upnp
