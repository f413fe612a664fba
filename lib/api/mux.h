// A router of exact paths and "/.../" subtrees; the longest matching pattern wins.
//
//   api::Mux m;
//   m.Handle("/rest/system/ping", ping);
//   m.Handle("/rest/debug/", debugRouter);   // the subtree, and "/rest/debug" redirects here
#pragma once

#include <map>
#include <string>

#include "api/http.h"

namespace qm::api {

class Mux {
 public:
  // A pattern ending in "/" matches its whole subtree; any other matches that path only.
  void Handle(std::string pattern, Handler h);
  // Redirects unclean paths to their clean form (301, query kept), a subtree's name without
  // its slash to the subtree, answers 404 "404 page not found" when nothing matches.
  void Serve(Request& r, Response& w) const;
  // A handler over a copy of the routes as they are now.
  Handler AsHandler() const;

 private:
  const Handler* match(const std::string& path) const;
  std::map<std::string, Handler> routes_;
};

}  // namespace qm::api
