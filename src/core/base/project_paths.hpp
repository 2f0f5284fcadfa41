// Path comparison as the resolver and materialization use it: component by component, so that repeated and
// trailing separators and inner "." components make no difference.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace jov::core {

// The components of a path text split at '/': a leading "/" is kept as a root marker, empty components are
// dropped, and a "." is dropped unless it is the first component.
std::vector<std::string_view> path_components(std::string_view text);

bool paths_equal(std::string_view a, std::string_view b);
bool paths_equal(const std::filesystem::path& a, const std::filesystem::path& b);

// Orders two path texts component by component (each component compared as bytes).
bool path_less(std::string_view a, std::string_view b);

// The path with trailing separators removed ("/" itself is kept).
std::filesystem::path without_trailing_separators(const std::filesystem::path& path);

}  // namespace jov::core
