// Fuzzes the manifest reader and writer: any text either fails to load with an error, or loads into a manifest
// whose rendering loads back to the same package, settings, source rules, effective entries and group
// descriptions, and whose reloaded rendering renders to the same text again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string_view>

#include "core/project/manifest.hpp"

using namespace jov::core;

namespace {

std::map<std::string, ManifestEntry> by_name(const EntryTable& t) { return {t.begin(), t.end()}; }

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto first = parse_manifest_text(text);
  if (!first) return 0;
  auto rendered = render_manifest(*first);
  if (!rendered) {
    // Only a conflicting double declaration or a value the encoder refuses stop the writer.
    check(rendered.error().is<err::InvalidConfig>() || rendered.error().is<err::TomlSer>());
    return 0;
  }
  auto second = parse_manifest_text(*rendered);
  check(second.has_value());
  check(second->package == first->package);
  check(second->settings == first->settings);
  check(second->sources == first->sources);
  for (AssetKind kind : kAllKinds)
    check(by_name(collect_entries_of_kind(*second, kind)) == by_name(collect_entries_of_kind(*first, kind)));
  for (const auto& [name, group] : first->groups) {
    if (!group.description) continue;
    const auto* back = second->groups.get(name);
    check(back != nullptr && back->description == group.description);
  }
  // Loading sorts every table by name, so the text of a loaded rendering is a fixed point.
  auto again = render_manifest(*second);
  check(again.has_value());
  auto third = parse_manifest_text(*again);
  check(third.has_value() && *third == *second);
  auto last = render_manifest(*third);
  check(last.has_value() && *last == *again);
  return 0;
}
