// The words of the model's enumerations, as stored in files and shown in messages. A word's position in its list is
// the variant's index (the enum's underlying value). Words are compared byte for byte.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/base/model.hpp"

namespace jov::core {

// An enumeration as its readers see it: its name and its words in variant order.
struct WordList {
  std::string_view name;
  std::span<const std::string_view> words;

  std::optional<size_t> index_of(std::string_view word) const {
    for (size_t i = 0; i < words.size(); ++i)
      if (words[i] == word) return i;
    return std::nullopt;
  }
  // "`a` or `b`" for two words, "one of `a`, `b`, `c`" for more.
  std::string expected() const {
    std::string out;
    if (words.size() == 2) return "`" + std::string(words[0]) + "` or `" + std::string(words[1]) + "`";
    out = words.size() == 1 ? "" : "one of ";
    for (size_t i = 0; i < words.size(); ++i) {
      if (i) out += ", ";
      out += "`" + std::string(words[i]) + "`";
    }
    return out;
  }
};

namespace words_detail {
inline constexpr std::array<std::string_view, 2> kScope = {"local", "global"};
inline constexpr std::array<std::string_view, 7> kAssetKind = {"plugin", "skill",    "agent",      "mcp",
                                                               "hook",   "workflow", "instruction"};
inline constexpr std::array<std::string_view, 3> kAssetOwnership = {"upstream", "generated", "user"};
inline constexpr std::array<std::string_view, 2> kSubAssetOwnership = {"parent", "standalone"};
inline constexpr std::array<std::string_view, 2> kGitSourceKind = {"blob", "tree"};
inline constexpr std::array<std::string_view, 3> kWorkflowEngine = {"vestrel", "claude", "codex"};
inline constexpr std::array<std::string_view, 3> kUpdatePolicy = {"locked", "latest", "tagged"};
inline constexpr std::array<std::string_view, 4> kLicensePolicy = {"allow-all", "warn-copyleft", "deny-copyleft",
                                                                   "allow-list"};
inline constexpr std::array<std::string_view, 2> kEnvValue = {"literal", "from_env"};
inline constexpr std::array<std::string_view, 8> kMcpTransport = {"http",   "sse",    "npx",  "uvx",
                                                                  "docker", "binary", "path", "script"};
}  // namespace words_detail

// The word list of each word enumeration.
template <class E> struct Words;
template <> struct Words<Scope> { static constexpr WordList list{"Scope", words_detail::kScope}; };
template <> struct Words<AssetKind> { static constexpr WordList list{"AssetKind", words_detail::kAssetKind}; };
template <> struct Words<AssetOwnership> {
  static constexpr WordList list{"AssetOwnership", words_detail::kAssetOwnership};
};
template <> struct Words<SubAssetOwnership> {
  static constexpr WordList list{"SubAssetOwnership", words_detail::kSubAssetOwnership};
};
template <> struct Words<GitSourceKind> {
  static constexpr WordList list{"GitSourceKind", words_detail::kGitSourceKind};
};
template <> struct Words<WorkflowEngine> {
  static constexpr WordList list{"WorkflowEngine", words_detail::kWorkflowEngine};
};
template <> struct Words<UpdatePolicy> {
  static constexpr WordList list{"UpdatePolicy", words_detail::kUpdatePolicy};
};
template <> struct Words<LicensePolicy> {
  static constexpr WordList list{"LicensePolicy", words_detail::kLicensePolicy};
};
template <> struct Words<EnvValue::Type> { static constexpr WordList list{"EnvValue", words_detail::kEnvValue}; };
// The tags of McpTransport, in its variant order.
inline constexpr WordList kMcpTransportWords{"McpTransport", words_detail::kMcpTransport};

template <class E> std::string_view word_text(E value) { return Words<E>::list.words[static_cast<size_t>(value)]; }

template <class E> std::optional<E> word_value(std::string_view word) {
  auto i = Words<E>::list.index_of(word);
  if (!i) return std::nullopt;
  return static_cast<E>(*i);
}

}  // namespace jov::core
