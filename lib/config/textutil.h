// Text helpers shared by the configuration's readers and writers (package-internal).
#pragma once

#include <string>
#include <string_view>

#include "util/error.h"

namespace qm::config::detail {

// Appends s escaped for XML text and attribute values. Bytes that are not valid UTF-8 and code
// points that XML does not allow are written as U+FFFD, so the file always reads back.
void AppendXMLEscaped(std::string& out, std::string_view s);

// No error when s is valid UTF-8 made only of characters that XML allows.
Error CheckXMLChars(std::string_view s);

// Resolves the references of raw XML character data or of a raw attribute value (the five
// predefined entities and character references of characters XML allows). Anything else after
// an "&", and a "<" inside an attribute value, is not well-formed XML and an error.
Result<std::string> DecodeXMLText(std::string_view raw, bool attribute);

// Scalar parsers with the rules of the file form: surrounding white space is ignored and an
// empty text reads as zero (false).
Error ParseInt(std::string_view text, int& out);
Error ParseBool(std::string_view text, bool& out);
Error ParseFloat(std::string_view text, double& out);
// The shortest text that reads back to exactly v ("1", "0.5").
std::string FormatFloat(double v);

// ASCII case-insensitive equality, for JSON member names.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace qm::config::detail
