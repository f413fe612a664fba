// A small relay server for tests: a TLS protocol port and a plain session port on 127.0.0.1.
//
// Devices join on the protocol port and are then reachable: a ConnectRequest for a joined
// device sends both devices an invitation with fresh session keys, and the session port pairs
// the two JoinSessionRequests of a session and copies bytes both ways. Switches make it
// misbehave in the ways a client must survive.
//
//   testrelay::TestRelay relay;
//   auto client = relay::client::NewClient(*ParseURL(relay.URL()), certs, std::nullopt, 10s);
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "protocol/deviceid.h"
#include "relay/protocol/protocol.h"
#include "tlsutil/cert.h"
#include "tlsutil/listener.h"
#include "tlsutil/tls.h"

namespace qm::relay::testrelay {

// How the relay answers a JoinRelayRequest.
enum class JoinAnswer {
  kOK,           // Response 0 "success"; the device is joined
  kCode1,        // Response 1 "x"
  kRelayFull,    // RelayFull
  kSilent,       // nothing at all
  kUnknownType,  // a message of type 8
  kHugeBody,     // a header announcing a 70 KiB body, and the body
};

struct Options {
  bool alpn = true;  // negotiate "bep-relay"; off: no application protocol
  JoinAnswer join = JoinAnswer::kOK;
  // The ServerSocket flag of the invitation sent to the device that asked for the session;
  // the other device gets the opposite.
  bool requester_is_server = false;
  // The Address of both invitations; empty lets the devices use the relay's address.
  protocol::Bytes invitation_address;
};

class TestRelay {
 public:
  explicit TestRelay(Options options = {});
  ~TestRelay();
  TestRelay(const TestRelay&) = delete;
  TestRelay& operator=(const TestRelay&) = delete;

  // "relay://127.0.0.1:<port>/?id=<relay's device ID>", and the same without the id.
  std::string URL() const;
  std::string URLWithoutID() const;
  qm::protocol::DeviceID ID() const { return id_; }
  int ProtocolPort() const { return protocol_port_; }
  int SessionPort() const { return session_port_; }

  void SetJoinAnswer(JoinAnswer a);
  void SetRequesterIsServer(bool v);

  // Joined devices.
  bool Joined(const qm::protocol::DeviceID& id);
  bool WaitJoined(const qm::protocol::DeviceID& id,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Sends msg to a joined device; false when it is not joined or the write failed.
  bool Send(const qm::protocol::DeviceID& id, const protocol::Message& msg);
  // Closes every protocol connection (the relay went away for its devices).
  void DropAll();

  int Pongs() const { return pongs_.load(); }
  int ConnectRequests() const { return connect_requests_.load(); }
  // Sessions whose two devices were paired.
  int SessionsPaired() const { return sessions_paired_.load(); }

 private:
  struct Peer;
  struct Session;
  void AcceptLoop(tlsutil::Listener& ln, bool protocol_port);
  void Spawn(std::function<void()> fn);
  void ServeProtocol(std::unique_ptr<Stream> raw);
  void ServeSession(std::unique_ptr<Stream> raw);
  bool WriteTo(Peer& p, const protocol::Message& msg);
  bool WriteRaw(Peer& p, const std::vector<uint8_t>& bytes);

  Options options_;
  tlsutil::Certificate cert_;
  qm::protocol::DeviceID id_;
  std::shared_ptr<tlsutil::Config> tls_;
  std::unique_ptr<tlsutil::Listener> protocol_ln_;
  std::unique_ptr<tlsutil::Listener> session_ln_;
  int protocol_port_ = 0;
  int session_port_ = 0;

  std::mutex mu_;
  std::condition_variable changed_;
  bool closing_ = false;
  std::map<qm::protocol::DeviceID, std::shared_ptr<Peer>> joined_;
  std::vector<std::shared_ptr<Stream>> open_;  // every connection, closed at the end
  std::map<std::vector<uint8_t>, std::shared_ptr<Session>> sessions_;  // by either key
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Worker> threads_;

  std::atomic<int> pongs_{0};
  std::atomic<int> connect_requests_{0};
  std::atomic<int> sessions_paired_{0};
  std::thread protocol_accept_;
  std::thread session_accept_;
};

// A relay pool on loopback: an HTTP server answering every request with one status and body.
class PoolServer {
 public:
  PoolServer(int status, std::string body);
  ~PoolServer();
  PoolServer(const PoolServer&) = delete;
  PoolServer& operator=(const PoolServer&) = delete;

  // "dynamic+http://127.0.0.1:<port>/endpoint".
  std::string URL() const;
  int Requests() const { return requests_.load(); }
  void SetBody(std::string body);
  // A "Location" header for every answer (a redirecting pool); empty: none.
  void SetLocation(std::string location);

 private:
  std::mutex mu_;
  int status_;
  std::string body_;
  std::string location_;
  std::unique_ptr<tlsutil::Listener> ln_;
  std::atomic<int> requests_{0};
  std::thread thread_;
};

}  // namespace qm::relay::testrelay
