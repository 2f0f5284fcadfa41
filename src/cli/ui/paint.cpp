/*
 * Decides whether user-facing output is coloured and wraps text in ANSI style codes under that
 * decision, handing back strings for the caller to print. colour_decision reads the environment
 * through a lookup passed in; colour_enabled feeds it the real environment and the terminal state
 * of standard output. paint and scope_label ask anew on each call, while a heading asks once for
 * all its parts. display_width and fit_width step over styled text piece by piece, so style
 * sequences take no columns, and write_text keeps writing until a descriptor has taken the whole
 * text.
 */
#include "cli/ui/paint.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>
#include <utf8proc.h>

#include "core/process/interrupt.hpp"
#include "core/base/paths.hpp"
#include "core/base/text.hpp"

namespace jov::cli {

bool colour_decision(const EnvLookup& env, bool stdout_is_terminal) {
  // NO_COLOR wins whatever its value, even an empty one, before any other variable is read.
  if (env("NO_COLOR")) return false;
  auto value = [&](const char* name) -> std::optional<std::string> {
    auto v = env(name);
    if (!v) return std::nullopt;
    // Each value is made valid UTF-8 before it is compared with "0" or "dumb".
    return core::lossy_utf8(*v);
  };
  if (auto v = value("CLICOLOR"); v && *v == "0") return false;
  // Reached only when CLICOLOR is not "0": CLICOLOR=0 with CLICOLOR_FORCE=1 gives off, while
  // CLICOLOR_FORCE=1 alone gives on even when output goes to a pipe.
  if (auto v = value("CLICOLOR_FORCE"); v && *v != "0") return true;
  auto term = value("TERM");
  // Without a forcing variable, a pipe or file never gets colour, whatever TERM says.
  return (!term || *term != "dumb") && stdout_is_terminal;
}

bool colour_enabled() {
  return colour_decision(
      [](const char* name) -> std::optional<std::string> {
        const char* v = std::getenv(name);
        return v ? std::optional<std::string>(v) : std::nullopt;
      },
      ::isatty(STDOUT_FILENO) == 1);
}

std::string paint_when(std::string_view text, std::string_view code, bool enabled) {
  if (!enabled) return std::string(text);
  // For example, "ok" with code "32" gives ESC[32mok ESC[0m. The full reset at the end also ends
  // any style the text opened itself.
  return fmt::format("\x1b[{}m{}\x1b[0m", code, text);
}

std::string paint(std::string_view text, std::string_view code) { return paint_when(text, code, colour_enabled()); }
std::string paint_bold_cyan(std::string_view text) { return paint(text, "1;36"); }
std::string paint_green(std::string_view text) { return paint(text, "32"); }
std::string paint_yellow(std::string_view text) { return paint(text, "33"); }
std::string paint_red(std::string_view text) { return paint(text, "31"); }
std::string paint_bold(std::string_view text) { return paint(text, "1"); }
std::string paint_dim(std::string_view text) { return paint(text, "2"); }
std::string paint_count(uint64_t count) { return paint(fmt::format("{}", count), "1;36"); }
std::string paint_field_label(std::string_view key) { return paint(key, "1") + ":"; }

std::string paint_scope_text(std::string_view text, bool enabled) {
  // Only the exact text "global" is magenta; any other scope word, escaped or not, is blue.
  return paint_when(text, text == "global" ? "1;35" : "1;34", enabled);
}

std::string scope_label(core::Scope scope) { return paint_scope_text(core::fmt_scope(scope), colour_enabled()); }

// Names, group names and paths come from jov.toml, jov.lock and the claims file: their terminal controls are
// shown escaped, never sent to the terminal.
std::string asset_heading_from_texts(std::string_view kind, std::string_view scope, std::string_view name) {
  // One decision covers all three parts, so they cannot disagree about colour.
  const bool on = colour_enabled();
  return fmt::format("{} [{}] {}", paint_when(core::escape_control_chars(kind), "1;36", on),
                     paint_scope_text(core::escape_control_chars(scope), on),
                     paint_when(core::escape_control_chars(name), "1", on));
}

std::string asset_heading(core::AssetKind kind, core::Scope scope, std::string_view name) {
  return asset_heading_from_texts(core::fmt_asset_kind(kind), core::fmt_scope(scope), name);
}
std::string listed_asset_heading(core::AssetKind kind, core::Scope scope, std::string_view name) {
  return asset_heading(kind, scope, name);
}
std::string asset_heading_from_row(std::string_view kind, core::Scope scope, std::string_view name) {
  return asset_heading_from_texts(kind, core::fmt_scope(scope), name);
}

std::optional<std::string> join_groups(const core::GroupList& groups) {
  // "default" is dropped first, so a list holding only "default", or nothing at all, gives none
  // rather than an empty string.
  const core::GroupList rest = core::groups_without_default(groups);
  if (rest.empty()) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < rest.size(); ++i) {
    if (i) out += ", ";
    out += core::escape_control_chars(rest[i]);
  }
  return out;
}

std::string format_sub_asset_line(const core::SubAsset& sub) {
  // Any ownership other than Parent shows as standalone. The path is printed in portable form and
  // escaped like the name.
  return fmt::format("{} {} [{}] path={}", core::fmt_asset_kind(sub.kind), core::escape_control_chars(sub.name),
                     sub.ownership == core::SubAssetOwnership::Parent ? "parent" : "standalone",
                     core::escape_control_chars(core::to_portable_path_string(sub.path)));
}

namespace {

// One step over styled text: an ANSI style sequence (no columns), or one code point and its columns. A style
// sequence without its closing 'm' ends the text.
struct Piece {
  size_t size = 0;
  size_t columns = 0;
  bool style = false;
};

Piece next_piece(std::string_view text, size_t i) {
  // An ESC byte starts a style piece that runs up to and including the next 'm'. For example, ESC
  // "[1;36m" is one piece of 7 bytes and no columns.
  if (text[i] == '\x1b') {
    const size_t m = text.find('m', i);
    // With no 'm' after the ESC, the rest of the text becomes one piece, so any caller's loop ends
    // here.
    if (m == std::string_view::npos) return Piece{text.size() - i, 0, true};
    return Piece{m - i + 1, 0, true};
  }
  utf8proc_int32_t cp = 0;
  utf8proc_ssize_t n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + i),
                                        static_cast<utf8proc_ssize_t>(text.size() - i), &cp);
  // An invalid or truncated sequence moves one byte and counts as U+FFFD, so the loop always moves
  // forward.
  if (n <= 0) n = 1, cp = 0xFFFD;
  const int w = utf8proc_charwidth(cp);
  // A negative width counts as zero columns.
  return Piece{static_cast<size_t>(n), w < 0 ? 0 : static_cast<size_t>(w), false};
}

}  // namespace

size_t display_width(std::string_view text) {
  size_t width = 0;
  for (size_t i = 0; i < text.size();) {
    const Piece p = next_piece(text, i);
    width += p.columns;
    // For example, ESC "[1mab" ESC "[0m" gives 2, because the two style pieces add nothing.
    i += p.size;
  }
  return width;
}

std::string fit_width(std::string_view line, size_t columns) {
  if (columns == 0) return std::string(line);
  std::string out;
  size_t width = 0;
  for (size_t i = 0; i < line.size();) {
    const Piece p = next_piece(line, i);
    // A style sequence with no closing 'm' is left out rather than copied.
    if (p.style && line.find('m', i) == std::string_view::npos) break;
    // Stops at the first piece that would pass the limit. With 3 columns and the text "ab"
    // followed by a 2-column character, 2+2 > 3, so the wide character is left out rather than
    // split.
    if (width + p.columns > columns) break;
    width += p.columns;
    out.append(line, i, p.size);
    i += p.size;
  }
  // The reset is added even when nothing was cut, so a style opened before the cut cannot run on.
  out += "\x1b[0m";
  return out;
}

void write_text(int fd, std::string_view text) {
  while (!text.empty()) {
    // A short write returns fewer bytes, and the loop sends the rest from where it stopped.
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // A reader of standard output or standard error that has gone ends the run as a signal does.
      if (fd == STDOUT_FILENO || fd == STDERR_FILENO) core::interrupt::write_failed(errno);
      // After any other failure, or one on another descriptor, the rest of the text is dropped.
      return;
    }
    // A write that takes nothing ends the loop instead of repeating forever.
    if (n == 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace jov::cli
