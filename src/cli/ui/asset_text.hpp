// The text forms of `list`, `show`, `tree` and `status`. Every text that comes from a file (names, groups, paths,
// sources, revisions, details) is shown with its control characters escaped.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/model.hpp"
#include "core/resolve/listing.hpp"
#include "core/resolve/status.hpp"

namespace jov::cli {

// The texts joined with ", "; "-" for none.
std::string join_or_dash(const std::vector<std::string>& texts);
// "KEY=text" for a literal, "KEY=$NAME" for a variable, joined with ", "; "-" for none.
std::string format_env_specs(const core::EnvSpec& spec);
std::string join_env_specs(const std::vector<core::EnvSpec>& env);
// "path (sha256:hex)", or the bare path without a hash, joined with ", "; "-" for none.
std::string format_file_entries(const core::LockfileFileEntry& file);
std::string join_file_entries(const std::vector<core::LockfileFileEntry>& files);
// "type=http (url)", "type=stdio runner=npx (package)", ...; "-" without a transport.
std::string describe_transport(const std::optional<core::McpTransport>& transport);

// The `list` block of one asset, each line ending in a line feed.
core::Result<std::string> render_listed_asset(const core::ListedAsset& asset);
// The whole output of each command, in the order of the assets or issues given.
core::Result<std::string> render_list(const std::vector<core::ListedAsset>& assets);
core::Result<std::string> render_show(const std::vector<core::ListedAsset>& assets);
core::Result<std::string> render_tree(const std::vector<core::ListedAsset>& assets);
// With `stopped_run_waits`, an entry that is not locked is not sent to `jov lock` or `jov sync`: the settling of the
// stopped run comes first, and may take the entry back.
// `stopped_change`: the command word of a stopped run's change of the asset named so, which waits (none when none).
std::string render_status(
    const std::vector<core::StatusIssue>& issues, bool stopped_run_waits = false,
    const std::function<std::optional<std::string>(std::string_view name)>& stopped_change = nullptr);

}  // namespace jov::cli
