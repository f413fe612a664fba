// The web application compiled into the program.
//
//   auto table = auto_::Assets();            // "default/index.html" -> gzip stream, ...
#pragma once

#include <map>
#include <string>

namespace qm::auto_ {

// A new table on each call: asset path below gui/ ("<theme>/<path>") to a complete gzip
// stream of the file.
std::map<std::string, std::string> Assets();

}  // namespace qm::auto_
