/*
 * Guards requests with tokens kept in one process-wide list, the last used in front. The
 * middleware fills the list from a file once, when it is built. It passes requests with a valid
 * API key, demands a token header below the prefix, and elsewhere sets a new token cookie when the
 * request brings no listed one. One mutex guards the list, and the file is rewritten only when a
 * token is made.
 */
#include <fstream>

#include "api/log.h"
#include "api/middleware.h"
#include "osutil/atomic.h"
#include "rand/rand.h"

namespace qm::api {

CsrfTokens& CsrfTokens::Default() {
  static CsrfTokens t;
  return t;
}

// Goes on comparing after a match, as an early return would let the time taken show the token's
// position. A match moves to the front: with A, B, C a hit on C leaves C, A, B.
bool CsrfTokens::Valid(std::string_view token) {
  std::lock_guard g(mu_);
  size_t found = tokens_.size();
  for (size_t i = 0; i < tokens_.size(); i++)
    if (ConstantTimeEqual(tokens_[i], token) && found == tokens_.size()) found = i;
  if (found == tokens_.size()) return false;
  std::rotate(tokens_.begin(), tokens_.begin() + static_cast<ptrdiff_t>(found),
              tokens_.begin() + static_cast<ptrdiff_t>(found) + 1);
  return true;
}

std::string CsrfTokens::New(const std::string& file) {
  std::string t = rand::String(32);
  std::lock_guard g(mu_);
  tokens_.insert(tokens_.begin(), t);
  // Cuts from the back, where tokens without recent hits have sunk.
  if (tokens_.size() > kMax) tokens_.resize(kMax);
  saveLocked(file);
  return t;
}

// The caller holds mu_, so the file gets the list as it stands after the change.
void CsrfTokens::saveLocked(const std::string& file) {
  if (file.empty()) return;
  auto w = osutil::CreateAtomic(file, 0600);
  if (!w) return;
  std::string text;
  for (auto& t : tokens_) text += t + "\n";
  // A failed write or close leaves the previous file in place.
  (void)w->Write(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  (void)w->Close();
}

void CsrfTokens::Load(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return;
  std::lock_guard g(mu_);
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() >= 64 * 1024) break;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;  // an empty token would let requests without the header pass
    if (std::find(tokens_.begin(), tokens_.end(), line) == tokens_.end()) tokens_.push_back(line);
  }
}

std::vector<std::string> CsrfTokens::List() const {
  std::lock_guard g(mu_);
  return tokens_;
}

void CsrfTokens::Reset() {
  std::lock_guard g(mu_);
  tokens_.clear();
}

Handler csrfMiddleware(std::string unique, std::string prefix, config::GUIConfiguration gui,
                       std::string token_file, Handler next) {
  CsrfTokens::Default().Load(token_file);
  return [=, next = std::move(next)](Request& r, Response& w) {
    if (gui.IsValidAPIKey(r.Header("X-API-Key"))) {
      w.Add("Access-Control-Allow-Origin", "*");
      return next(r, w);
    }
    // A cookie alone is not enough here: browsers attach it by themselves, while the header must
    // be set by a script.
    if (r.path.starts_with(prefix)) {
      if (CsrfTokens::Default().Valid(r.Header("X-CSRF-Token-" + unique))) return next(r, w);
      return PlainError(w, 403, "CSRF Error");
    }
    if (auto c = r.Cookie("CSRF-Token-" + unique); c && CsrfTokens::Default().Valid(*c)) return next(r, w);
    l().Debugln("new CSRF cookie in response to request for", logger::Quoted(r.Target()));
    w.Add("Set-Cookie", "CSRF-Token-" + unique + "=" + CsrfTokens::Default().New(token_file));
    next(r, w);
  };
}

}  // namespace qm::api
