// Colour of user-facing output and the small painters the renderings share. Painters return text; the caller
// prints it. Log lines follow their own rule (NO_COLOR only, see core/log.hpp).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/model.hpp"

namespace jov::cli {

// Reads an environment variable; none when unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// The colour decision from an environment and the terminal state of standard output:
// NO_COLOR set (any value) -> off; CLICOLOR == "0" -> off; CLICOLOR_FORCE set and != "0" -> on;
// else on when TERM is not "dumb" (unset counts as not dumb) and standard output is a terminal.
bool colour_decision(const EnvLookup& env, bool stdout_is_terminal);
// The decision for this process, made anew on every call.
bool colour_enabled();

// ESC "[" code "m" text ESC "[0m" when colour is on, else the text unchanged.
std::string paint(std::string_view text, std::string_view code);
std::string paint_when(std::string_view text, std::string_view code, bool enabled);
std::string paint_bold_cyan(std::string_view text);  // 1;36 headings, counts, kind words
std::string paint_green(std::string_view text);      // 32 success marks
std::string paint_yellow(std::string_view text);     // 33 warning marks
std::string paint_red(std::string_view text);        // 31 failure marks
std::string paint_bold(std::string_view text);       // 1
std::string paint_dim(std::string_view text);        // 2
std::string paint_count(uint64_t count);
// "key:" with only the key in bold.
std::string paint_field_label(std::string_view key);
// "global" bold magenta, any other text bold blue; unchanged when not enabled.
std::string paint_scope_text(std::string_view text, bool enabled);
std::string scope_label(core::Scope scope);

// Columns on screen of a text, not counting its ANSI style sequences.
size_t display_width(std::string_view text);
// Cuts a line (with ANSI styling) to `columns` display columns, styles kept, and resets the style at the end.
// With 0 columns the line is returned unchanged.
std::string fit_width(std::string_view line, size_t columns);

// "{kind} [{scope}] {name}": kind bold cyan, scope by paint_scope_text, name bold, under one colour decision.
std::string asset_heading(core::AssetKind kind, core::Scope scope, std::string_view name);
std::string listed_asset_heading(core::AssetKind kind, core::Scope scope, std::string_view name);
std::string asset_heading_from_texts(std::string_view kind, std::string_view scope, std::string_view name);
std::string asset_heading_from_row(std::string_view kind, core::Scope scope, std::string_view name);

// The group names other than "default", in stored order, joined with ", "; none when nothing remains.
std::optional<std::string> join_groups(const core::GroupList& groups);
// "{kind} {name} [{parent|standalone}] path={path}", unpainted.
std::string format_sub_asset_line(const core::SubAsset& sub);

// Writes all of `text` to the descriptor, going on after an interrupted write; a failing write drops the rest
// (terminal output has nowhere to report to).
void write_text(int fd, std::string_view text);

}  // namespace jov::cli
