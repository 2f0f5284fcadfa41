/*
 * Prints a CoreError for gtest, and turns a case's description into its test name.
 */
#include "support/expect.hpp"

#include <cctype>

namespace jov::core {

void PrintTo(const CoreError& error, std::ostream* os) { *os << error.message() << " (" << error.debug() << ")"; }

}  // namespace jov::core

namespace jov::test {

std::string case_name(std::string_view what) {
  std::string out;
  bool word_start = true;
  // Each run of letters and digits becomes one word with its first letter upper-cased: "a-b c"
  // gives "ABC".
  for (char c : what) {
    if (!std::isalnum(static_cast<unsigned char>(c))) {
      word_start = true;
      continue;
    }
    out += word_start ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    word_start = false;
  }
  return out.empty() ? "Unnamed" : out;
}

}  // namespace jov::test
