/*
 * Routes a request by its path through a table of patterns: Serve first redirects paths that are
 * not in their final form, then runs the best match or answers 404.
 */
#include "api/mux.h"

#include <memory>

namespace qm::api {

void Mux::Handle(std::string pattern, Handler h) { routes_[std::move(pattern)] = std::move(h); }

const Handler* Mux::match(const std::string& path) const {
  const Handler* best = nullptr;
  size_t best_len = 0;
  for (auto& [pat, h] : routes_) {
    bool ok = pat.back() == '/' ? path.starts_with(pat) : path == pat;
    if (ok && pat.size() >= best_len) {
      best = &h;
      best_len = pat.size();
    }
  }
  return best;
}

static std::string withQuery(std::string path, const Request& r) {
  path = PathEscape(path);
  if (!r.query.empty()) path += "?" + r.query;
  return path;
}

void Mux::Serve(Request& r, Response& w) const {
  std::string clean = CleanPath(r.path);
  if (clean != r.path) {
    Redirect(w, 301, withQuery(clean, r));
    return;
  }
  // This comes before match, or a wider subtree such as "/" would take "/rest/debug" and the
  // redirect would never happen.
  if (!routes_.contains(r.path) && routes_.contains(r.path + "/")) {
    Redirect(w, 301, withQuery(r.path + "/", r));
    return;
  }
  if (const Handler* h = match(r.path)) {
    (*h)(r, w);
    return;
  }
  PlainError(w, 404, "404 page not found");
}

Handler Mux::AsHandler() const {
  // Copies of the returned handler share this one table.
  auto self = std::make_shared<const Mux>(*this);
  return [self](Request& r, Response& w) { self->Serve(r, w); };
}

}  // namespace qm::api
