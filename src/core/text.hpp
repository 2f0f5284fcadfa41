// Small text helpers shared across modules.
#pragma once

#include <string>
#include <string_view>

namespace jov::core {

// Removes leading and trailing Unicode White_Space characters.
std::string_view trim_unicode_ws(std::string_view text);
std::string ascii_lower(std::string_view text);
// Replaces each maximal invalid UTF-8 sequence with one U+FFFD.
std::string lossy_utf8(std::string_view bytes);

}  // namespace jov::core
