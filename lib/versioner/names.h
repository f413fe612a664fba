// Version names: the time tag and the two name forms of an archived file.
//
// A version of "report.txt" archived with the tag 20240131-235959 is called
// "report~20240131-235959.txt" (current form); versions of an older release were called
// "report.txt~20240131-235959" and are still recognised and cleaned, never written.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "util/error.h"

namespace qm::versioner {

using TimePoint = std::chrono::system_clock::time_point;

// The name of the versions directory directly under a folder root.
inline constexpr std::string_view kVersionsDirName = ".qmversions";

// The file-name pattern of a time tag, for listing versions.
inline constexpr std::string_view kTagGlob =
    "[0-9][0-9][0-9][0-9][0-9][0-9][0-9][0-9]-[0-9][0-9][0-9][0-9][0-9][0-9]";

// The local time of t as YYYYMMDD-HHMMSS.
std::string TimeTag(TimePoint t);

// Parses a YYYYMMDD-HHMMSS tag as local time; fields out of range are an error.
Result<TimePoint> ParseTimeTag(std::string_view tag);

// The extension of the last element of a path: from its last "." on, or empty.
std::string_view Ext(std::string_view path);

// name with its last element replaced by the current-form version name for tag.
std::string taggedFilename(std::string_view name, std::string_view tag);

// The tag of a version name in either form, or empty when the name carries none.
std::string filenameTag(std::string_view name);

}  // namespace qm::versioner
