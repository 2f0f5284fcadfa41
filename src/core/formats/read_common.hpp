// What the TOML and the JSON readers share: the requirement of a record's field and the pieces of their messages.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace jov::core {

// What an absent key (member) or a missing array position gives.
enum class Need : uint8_t {
  Required,         // key absent: "missing field `k`"; position missing: "invalid length i, expected struct ..."
  Optional,         // key absent: the field stays absent; position missing: "invalid length ..."
  OptionalDefault,  // key absent or position missing: the field stays absent
  Default,          // key absent or position missing: the field's default
};

// `string "..."` with the text escaped as messages show it.
std::string describe_string(std::string_view text);

// "struct Name with M elements" / "struct Name with 1 element".
std::string struct_with_elements(std::string_view name, size_t count);

}  // namespace jov::core
