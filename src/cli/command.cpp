/*
 * Reads parsed command-line values back through Matches and converts between kind flags and asset
 * kinds. Every Matches accessor goes through find, which aborts when the command's spec does not
 * declare the argument, so has, text, list and scope differ only in how they present a value or
 * its absence.
 */
#include "cli/command.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

namespace jov::cli {

const std::vector<std::string>* Matches::find(ArgId id) const {
  // A read-back that asks for an argument its table does not have is a programming error: no run of the
  // program can give it a value, so it would read as absent for ever.
  const bool known = spec && std::any_of(spec->args.begin(), spec->args.end(),
                                         [&](const ArgSpec& a) { return a.id == id; });
  if (!known) {
    std::fprintf(stderr, "internal error: the read-back asks for `%.*s`, which `%.*s` does not declare\n",
                 static_cast<int>(id.name.size()), id.name.data(),
                 static_cast<int>(spec ? spec->name.size() : 0), spec ? spec->name.data() : "");
    std::abort();
  }
  auto it = values.find(id.name);
  return it == values.end() ? nullptr : &it->second;
}

bool Matches::has(ArgId id) const { return find(id) != nullptr; }

std::optional<std::string> Matches::text(ArgId id) const {
  const auto* v = find(id);
  if (!v || v->empty()) return std::nullopt;
  return v->front();
}

std::vector<std::string> Matches::list(ArgId id) const {
  const auto* v = find(id);
  return v ? *v : std::vector<std::string>{};
}

// Any text other than "global" gives Local; the value is not checked here.
std::optional<Scope> Matches::scope(ArgId id) const {
  auto t = text(id);
  if (!t) return std::nullopt;
  return *t == "global" ? Scope::Global : Scope::Local;
}

KindFlags Matches::kinds() const {
  KindFlags flags{};
  for (size_t i = 0; i < flags.size(); ++i) flags[i] = flag(kKindArgs[i]);
  return flags;
}

KindFlags kind_flags(std::initializer_list<AssetKind> kinds) {
  KindFlags flags{};
  // Relies on each AssetKind's value being its index in kind order, 0 to 6.
  for (AssetKind k : kinds) flags[static_cast<size_t>(k)] = true;
  return flags;
}

// Example: only the skill flag set gives kAllKinds[1]; no flags, or skill and agent both set,
// gives the error.
core::Result<AssetKind> kind_from_flags(const KindFlags& flags) {
  std::optional<AssetKind> found;
  int count = 0;
  for (size_t i = 0; i < flags.size(); ++i) {
    if (!flags[i]) continue;
    ++count;
    found = core::kAllKinds[i];
  }
  if (count != 1)
    return core::fail(core::err::InvalidConfig{
        "kind", "pass exactly one of --plugin, --skill, --agent, --mcp, --hook, --workflow, or --instruction"});
  return *found;
}

// Selects by omission: all seven kinds come back when no flag is set.
std::vector<AssetKind> selected_kinds(const KindFlags& flags) {
  std::vector<AssetKind> kinds;
  for (size_t i = 0; i < flags.size(); ++i)
    if (flags[i]) kinds.push_back(core::kAllKinds[i]);
  if (kinds.empty()) kinds.assign(core::kAllKinds.begin(), core::kAllKinds.end());
  return kinds;
}

}  // namespace jov::cli
