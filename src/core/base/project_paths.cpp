/*
 * Splits path texts at '/' into components and compares or orders them by those components, so
 * that texts differing only in repeated or trailing separators or inner "." compare equal. The
 * filesystem::path overloads compare their native texts the same way.
 */
#include "core/base/project_paths.hpp"

#include <algorithm>

namespace jov::core {

std::vector<std::string_view> path_components(std::string_view text) {
  std::vector<std::string_view> out;
  if (!text.empty() && text.front() == '/') out.emplace_back("/");
  size_t start = 0;
  // Running to i == size flushes the last component, which has no '/' after it.
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '/') {
      std::string_view part = text.substr(start, i - start);
      start = i + 1;
      if (part.empty()) continue;
      // A "." is kept only as the first component of a relative path: "./a/." gives {".", "a"},
      // "a/./b" gives {"a", "b"} and "/./a" gives {"/", "a"}.
      if (part == "." && !(out.empty() && text.front() != '/')) continue;
      out.push_back(part);
    }
  }
  return out;
}

bool paths_equal(std::string_view a, std::string_view b) { return path_components(a) == path_components(b); }

bool paths_equal(const std::filesystem::path& a, const std::filesystem::path& b) {
  return paths_equal(std::string_view(a.native()), std::string_view(b.native()));
}

bool path_less(std::string_view a, std::string_view b) {
  auto ca = path_components(a);
  auto cb = path_components(b);
  return std::lexicographical_compare(ca.begin(), ca.end(), cb.begin(), cb.end());
}

std::filesystem::path without_trailing_separators(const std::filesystem::path& path) {
  std::string text = path.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

}  // namespace jov::core
