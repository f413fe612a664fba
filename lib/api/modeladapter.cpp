/*
 * Forwards the ModelIntf calls to a model::Model and translates the results whose types differ
 * between the two sides. Failed results are passed on as errors before their value is touched, and
 * successful ones are rebuilt as the API's own structs. Directory trees are also copied into a
 * JSON type that sorts its keys. The full model header is included here, while the adapter's
 * header gets by with a forward declaration.
 */
#include "api/modeladapter.h"

#include "model/model.h"

namespace qm::api {

namespace {

// The model builds its trees in index order; the API's objects have their keys in byte order.
nlohmann::json sortedTree(const nlohmann::ordered_json& in) {
  // nlohmann::json keeps object members in a std::map, so inserting them is what sorts them. The
  // recursion goes as deep as the tree does.
  if (in.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (auto it = in.begin(); it != in.end(); ++it) out[it.key()] = sortedTree(it.value());
    return out;
  }
  // Element order carries meaning here, as in a file's [modification time, size], so arrays are
  // copied in sequence.
  if (in.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& v : in) out.push_back(sortedTree(v));
    return out;
  }
  // Scalars pass through their text form's value unchanged.
  if (in.is_string()) return in.get<std::string>();
  if (in.is_boolean()) return in.get<bool>();
  // Must be tested before is_number_integer, which is true for unsigned numbers as well; a value
  // above the int64_t maximum would otherwise be converted to the wrong type.
  if (in.is_number_unsigned()) return in.get<uint64_t>();
  if (in.is_number_integer()) return in.get<int64_t>();
  if (in.is_number_float()) return in.get<double>();
  // Null ends up here, as does any kind not tested above.
  return nullptr;
}

}  // namespace

// m must not be null: the methods dereference it without a check.
ModelAdapter::ModelAdapter(std::shared_ptr<model::Model> m) : m_(std::move(m)) {}

std::vector<FileAvailability> ModelAdapter::Availability(const std::string& folder,
                                                         const std::string& file,
                                                         const protocol::Vector& version,
                                                         const protocol::BlockInfo& block) {
  std::vector<FileAvailability> out;
  // Keeps the model's order, which ModelIntf defines as connected holders first.
  for (const auto& a : m_->Availability(folder, file, version, block)) {
    out.push_back({a.ID, a.FromTemporary});
  }
  return out;
}

void ModelAdapter::BringToFront(const std::string& folder, const std::string& file) {
  m_->BringToFront(folder, file);
}

Result<FolderCompletion> ModelAdapter::Completion(const protocol::DeviceID& device,
                                                  const std::string& folder) {
  auto c = m_->Completion(device, folder);
  // A failed index walk stays an error, so the caller can't mistake it for a completion of zero.
  if (!c) return Unexpected(c.error());
  // Filled by position. The last three members are all int64_t, so reordering them in
  // FolderCompletion would swap values here without a compile error.
  return FolderCompletion{c->CompletionPct, c->NeedBytes, c->GlobalBytes, c->NeedDeletes};
}

bool ModelAdapter::ConnectedTo(const protocol::DeviceID& device) { return m_->ConnectedTo(device); }

nlohmann::ordered_json ModelAdapter::ConnectionStats() {
  model::ConnectionStatsResult res = m_->ConnectionStats();
  // Starts as an explicit object so that no connections give {} rather than null.
  nlohmann::ordered_json conns = nlohmann::ordered_json::object();
  for (const auto& [id, info] : res.connections) conns[id] = info.json();  // std::map: byte order
  nlohmann::ordered_json out;
  // ordered_json writes members in insertion order, so "connections" has to be assigned before
  // "total".
  out["connections"] = std::move(conns);
  out["total"] = res.total.json();
  return out;
}

std::optional<protocol::FileInfo> ModelAdapter::CurrentFolderFile(const std::string& folder,
                                                                  const std::string& file) {
  return m_->CurrentFolderFile(folder, file);
}

std::optional<protocol::FileInfo> ModelAdapter::CurrentGlobalFile(const std::string& folder,
                                                                  const std::string& file) {
  return m_->CurrentGlobalFile(folder, file);
}

std::pair<int64_t, bool> ModelAdapter::CurrentSequence(const std::string& folder) {
  return m_->CurrentSequence(folder);
}

void ModelAdapter::DelayScan(const std::string& folder, std::chrono::nanoseconds next) {
  // The delay goes through SaturatingDuration instead of being handed on directly, unlike the
  // arguments of the other methods.
  m_->DelayScan(folder, SaturatingDuration(next));
}

std::map<std::string, stats::DeviceStatistics> ModelAdapter::DeviceStatistics() {
  return m_->DeviceStatistics();
}

std::map<std::string, stats::FolderStatistics> ModelAdapter::FolderStatistics() {
  return m_->FolderStatistics();
}

Result<IgnoreLists> ModelAdapter::GetIgnores(const std::string& folder) {
  auto r = m_->GetIgnores(folder);
  // An error leaves here, so empty lists always come from a successful call.
  if (!r) return Unexpected(r.error());
  // A folder without an ignore file has no lines and no patterns.
  return IgnoreLists{r->lines.value_or(std::vector<std::string>{}),
                     r->patterns.value_or(std::vector<std::string>{})};
}

Result<std::optional<nlohmann::json>> ModelAdapter::GlobalDirectoryTree(const std::string& folder,
                                                                        const std::string& prefix,
                                                                        int levels, bool dirsOnly) {
  auto tree = m_->GlobalDirectoryTree(folder, prefix, levels, dirsOnly);
  // There are three outcomes to keep apart: an error from the walk, success without a tree for a
  // folder the model does not hold, and success with a tree. The outer Result carries the first,
  // the inner optional the other two.
  if (!tree) return Unexpected(tree.error());
  if (!*tree) return std::optional<nlohmann::json>();
  return std::optional<nlohmann::json>(sortedTree(**tree));
}

db::Counts ModelAdapter::GlobalSize(const std::string& folder) { return m_->GlobalSize(folder); }
db::Counts ModelAdapter::LocalSize(const std::string& folder) { return m_->LocalSize(folder); }
db::Counts ModelAdapter::NeedSize(const std::string& folder) { return m_->NeedSize(folder); }

Result<NeedPage> ModelAdapter::NeedFolderFiles(const std::string& folder, int page, int perPage) {
  auto p = m_->NeedFolderFiles(folder, page, perPage);
  if (!p) return Unexpected(p.error());
  // p is local, so its three lists can be moved out instead of copied. The order must follow
  // NeedPage's members: progress, queued, rest, total.
  return NeedPage{std::move(p->progress), std::move(p->queued), std::move(p->rest), p->total};
}

void ModelAdapter::Override(const std::string& folder) { m_->Override(folder); }
void ModelAdapter::PauseDevice(const protocol::DeviceID& device) { m_->PauseDevice(device); }
void ModelAdapter::ResumeDevice(const protocol::DeviceID& device) { m_->ResumeDevice(device); }

std::pair<int64_t, bool> ModelAdapter::RemoteSequence(const std::string& folder) {
  return m_->RemoteSequence(folder);
}

void ModelAdapter::ResetFolder(const std::string& folder) { m_->ResetFolder(folder); }

// The scan calls hand the model's Error back unchanged, and they block for as long as the model's
// own call does.
Error ModelAdapter::ScanFolder(const std::string& folder) { return m_->ScanFolder(folder); }

Error ModelAdapter::ScanFolderSubdirs(const std::string& folder,
                                      const std::vector<std::string>& subs) {
  return m_->ScanFolderSubdirs(folder, subs);
}

std::map<std::string, Error> ModelAdapter::ScanFolders() { return m_->ScanFolders(); }

Error ModelAdapter::SetIgnores(const std::string& folder, const std::vector<std::string>& lines) {
  return m_->SetIgnores(folder, lines);
}

FolderState ModelAdapter::State(const std::string& folder) {
  // Two structs share the name FolderState: the model's nested one read here and the API's one
  // returned. The members are matched by position, so state, changed and err must stay in that
  // order.
  model::Model::FolderState s = m_->State(folder);
  return {std::move(s.state), s.changed, s.err};
}

}  // namespace qm::api
