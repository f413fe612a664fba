// File names at the edge of a connection. Names travel in one form, "/" between elements and
// Unicode NFC; on this platform "/" is also the local separator, so sent names are only brought
// to NFC and received names pass unchanged (no normalisation on receipt). Only the names of
// Index, IndexUpdate and Request messages are touched; DownloadProgress names never are.
#pragma once

#include <memory>
#include <string_view>

#include "protocol/connection.h"

namespace qm::protocol {

// True when a name received from a peer cannot be a folder-relative path: absolute, holding a
// NUL, or with an empty, "." or ".." element.
bool unsafeReceivedName(std::string_view name);

// The connection the owner sends through: Index, IndexUpdate and Request names go out in wire
// form; everything else is the inner connection's.
class wireFormatConnection final : public Connection {
 public:
  explicit wireFormatConnection(std::shared_ptr<Connection> inner) : inner_(std::move(inner)) {}

  bool Closed() const override { return inner_->Closed(); }
  void ClusterConfig(::qm::protocol::ClusterConfig config) override {
    inner_->ClusterConfig(std::move(config));
  }
  bool Is(const Connection& other) const override { return this == &other || inner_->Is(other); }
  void DownloadProgress(std::string folder,
                        std::vector<FileDownloadProgressUpdate> updates) override {
    inner_->DownloadProgress(std::move(folder), std::move(updates));
  }
  DeviceID ID() const override { return inner_->ID(); }
  Error Index(std::string folder, std::vector<FileInfo> files) override;
  Error IndexUpdate(std::string folder, std::vector<FileInfo> files) override;
  std::string Name() const override { return inner_->Name(); }
  RequestResult Request(std::string folder, std::string name, int64_t offset, int size,
                        std::vector<uint8_t> hash, bool from_temporary) override;
  void Start() override { inner_->Start(); }
  ::qm::protocol::Statistics Statistics() const override { return inner_->Statistics(); }
  void Wait() override { inner_->Wait(); }

 private:
  std::shared_ptr<Connection> inner_;
};

// The receiver the connection delivers to: names reach the wrapped model in local form, and a
// request for an unsafe name is answered ErrInvalid without asking it.
class nativeModel final : public Model {
 public:
  explicit nativeModel(std::shared_ptr<Model> inner) : inner_(std::move(inner)) {}

  void Closed(Connection& conn, Error err) override { inner_->Closed(conn, std::move(err)); }
  void ClusterConfig(DeviceID device, ::qm::protocol::ClusterConfig config) override {
    inner_->ClusterConfig(device, std::move(config));
  }
  void ClusterConfigOn(Connection& conn, ::qm::protocol::ClusterConfig config) override {
    inner_->ClusterConfigOn(conn, std::move(config));
  }
  void DownloadProgress(DeviceID device, std::string folder,
                        std::vector<FileDownloadProgressUpdate> updates) override {
    inner_->DownloadProgress(device, std::move(folder), std::move(updates));
  }
  void Index(DeviceID device, std::string folder, std::vector<FileInfo> files) override;
  void IndexUpdate(DeviceID device, std::string folder, std::vector<FileInfo> files) override;
  Error Request(DeviceID device, std::string folder, std::string name, int64_t offset,
                std::span<const uint8_t> hash, bool from_temporary,
                std::span<uint8_t> buf) override;

 private:
  std::shared_ptr<Model> inner_;
};

}  // namespace qm::protocol
