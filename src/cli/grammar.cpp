/*
 * Defines jov's whole command-line grammar as constexpr CommandSpec and ArgSpec tables, and parses
 * argument lists against them. Parser makes one pass, going down into a subcommand when its name
 * appears and collecting values into Matches by argument id; conflicts and required arguments are
 * checked only for the level the line ends on. Help, version output and usage errors come back as
 * a ParseExit holding an exit status and stdout and stderr text, so nothing here writes to a
 * stream. command_from_matches then turns Matches into typed Args structs by reading the same ids,
 * so ids in the tables and in those reads must match. Suggestions for mistyped names come from
 * name_similarity.
 */
#include "cli/grammar.hpp"

#include <algorithm>
#include <cstddef>
#include <optional>

#include <fmt/format.h>

#include "core/base/text.hpp"

namespace jov::cli {

namespace {

// ------------------------------------------------------------------------------------------------------------------
// Metadata

constexpr std::string_view kScopeValues[] = {"local", "global"};
// Values accepted for --type; command_from_matches maps "sse" to Sse and anything else to Http,
// which holds because take_value rejects any other value.
constexpr std::string_view kTransportValues[] = {"http", "sse"};

// Flags that share a non-empty group exclude each other in validate_level; a flag stores an empty
// string, so only its presence counts.
constexpr ArgSpec flag(std::string_view id, std::string_view long_name, std::string_view help = {},
                       std::string_view group = {}) {
  return ArgSpec{.id = id, .form = ArgForm::Flag, .long_name = long_name, .help = help, .group = group};
}
// An option takes exactly one value; giving it a second time is a usage error in take_value.
constexpr ArgSpec option(std::string_view id, std::string_view long_name, std::string_view value_name,
                         std::string_view help) {
  return ArgSpec{.id = id, .form = ArgForm::Option, .long_name = long_name, .value_name = value_name, .help = help};
}
// Limits --scope to local or global; Reader::scope maps "global" to Global and any other value to
// Local.
constexpr ArgSpec scope_option(std::string_view help) {
  return ArgSpec{.id = "scope",
                 .form = ArgForm::Option,
                 .long_name = "scope",
                 .value_name = "SCOPE",
                 .help = help,
                 .possible_values = kScopeValues};
}
// Positionals are filled in the order they appear in a command's array, counted by
// positional_index_.
constexpr ArgSpec positional(std::string_view id, std::string_view value_name, std::string_view help, bool required) {
  return ArgSpec{.id = id, .form = ArgForm::Positional, .value_name = value_name, .help = help, .required = required};
}

// Expands to the seven kind flags; with a non-empty group at most one can be given, and with an
// empty group they can be combined as far as the parser is concerned.
#define JOV_KIND_FLAGS(group)                                                                            \
  flag("plugin", "plugin", {}, group), flag("skill", "skill", {}, group), flag("agent", "agent", {}, group), \
      flag("mcp", "mcp", {}, group), flag("hook", "hook", {}, group), flag("workflow", "workflow", {}, group), \
      flag("instruction", "instruction", {}, group)

constexpr std::string_view kJsonHelp = "Emit JSON instead of human-readable text";

// default_value is shown only in help; the parser never inserts it, so command_from_matches
// applies the same default with value_or.
constexpr ArgSpec kInitArgs[] = {
    option("name", "name", "NAME", "Project name (defaults to the current directory name)"),
    ArgSpec{.id = "scope",
            .form = ArgForm::Option,
            .long_name = "scope",
            .value_name = "SCOPE",
            .help = "Default install scope for this project",
            .possible_values = kScopeValues,
            .default_value = "local"},
    flag("force", "force", "Overwrite existing `jov.toml` if it already exists"),
};

// SOURCE may be left out only when --url is given, and --url conflicts with SOURCE, so exactly one
// of the two must appear. The transport flags and --type share the "transport" group, so at most
// one of them is allowed; --bin, --arg and --env are in no group.
constexpr ArgSpec kAddArgs[] = {
    ArgSpec{.id = "source",
            .form = ArgForm::Positional,
            .value_name = "SOURCE",
            .help = "URL, path, or package name of the asset to add",
            .required = true,
            .required_unless = "url"},
    ArgSpec{.id = "url",
            .form = ArgForm::Option,
            .long_name = "url",
            .value_name = "URL",
            .help = "Remote MCP endpoint URL",
            .conflicts_with = "source"},
    flag("plugin", "plugin", "Add as a plugin", "kind"),
    flag("skill", "skill", "Add as a skill", "kind"),
    flag("agent", "agent", "Add as an agent", "kind"),
    flag("mcp", "mcp", "Add as an MCP", "kind"),
    flag("hook", "hook", "Add as a hook bundle", "kind"),
    flag("workflow", "workflow", "Add as a workflow definition", "kind"),
    flag("instruction", "instruction", "Add as an instruction file", "kind"),
    scope_option("Install scope"),
    ArgSpec{.id = "group",
            .form = ArgForm::Option,
            .long_name = "group",
            .value_name = "GROUP",
            .help = "Dependency group",
            .default_value = "default"},
    option("rev", "rev", "REV", "Pin to this git ref (tag, branch, or SHA)"),
    flag("sse", "sse", "Use SSE transport (MCP only)", "transport"),
    ArgSpec{.id = "transport_type",
            .form = ArgForm::Option,
            .long_name = "type",
            .value_name = "TRANSPORT_TYPE",
            .help = "Explicit MCP protocol for remote URLs",
            .group = "transport",
            .possible_values = kTransportValues},
    flag("npx", "npx", "Use npx transport (MCP only)", "transport"),
    flag("docker", "docker", "Use Docker transport (MCP only)", "transport"),
    flag("uvx", "uvx", "Use uvx transport (MCP only)", "transport"),
    flag("script", "script", "Use script transport (MCP only)", "transport"),
    flag("release", "release", "Use Tarnel Release binary transport (MCP only)", "transport"),
    option("bin", "bin", "BIN", "Binary filename inside the release archive"),
    flag("path", "path", "Use local path transport (MCP only)", "transport"),
    ArgSpec{.id = "command_args",
            .form = ArgForm::Repeated,
            .long_name = "arg",
            .value_name = "COMMAND_ARGS",
            .help = "Extra command argument (repeat for multiple values)"},
    ArgSpec{.id = "env",
            .form = ArgForm::Repeated,
            .long_name = "env",
            .value_name = "ENV",
            .help = "Environment variable (`KEY=value` or `KEY=$ENV_VAR`)"},
};

// --group has no default here, unlike add's, so an absent group reaches SyncArgs as an empty
// optional.
constexpr ArgSpec kSyncArgs[] = {
    option("group", "group", "GROUP", "Also install assets from this named group"),
    scope_option("Only sync assets with this scope"),
    flag("frozen", "frozen", "Fail if the lockfile would change (CI mode)"),
};

// The kind flags are grouped, so remove accepts at most one of them.
constexpr ArgSpec kRemoveArgs[] = {
    positional("name", "NAME", "Asset name to remove", true),
    JOV_KIND_FLAGS("kind"),
    scope_option("Scope to remove from"),
};

// promote and demote: the kind flags are not grouped; the dispatch requires exactly one.
constexpr ArgSpec kMoveScopeArgs[] = {
    positional("name", "NAME", "Asset name", true),
    JOV_KIND_FLAGS({}),
};

// Not required, so help and usage show it as [NAME] and UpdateArgs gets an empty optional when it
// is left out.
constexpr ArgSpec kUpdateArgs[] = {
    positional("name", "NAME", "Name of a single asset to update (updates all when omitted)", false),
    flag("dry_run", "dry-run", "Show what would change without actually updating"),
};

constexpr ArgSpec kLockArgs[] = {
    flag("check", "check", "Exit 1 if the lockfile is missing or out of date"),
};

// The long_help of --external is used only by --help; -h shows the one-line help.
constexpr ArgSpec kOverviewArgs[] = {
    JOV_KIND_FLAGS("kind"),
    scope_option("Filter by scope"),
    flag("with_status", "with-status", "Include manifest/lock status details"),
    ArgSpec{.id = "external",
            .form = ArgForm::Flag,
            .long_name = "external",
            .help = "Discover externally installed assets not tracked by jov",
            .long_help = "Discover externally installed assets not tracked by jov.\n\n"
                         "Shows: Vestrel-discovered plugins not in the manifest, unclaimed global assets under "
                         "~/.vestrel/, assets claimed by other repos, and untracked MCP servers in "
                         "~/.vestrel/mcp-config.json."},
    flag("json", "json", kJsonHelp),
};

constexpr ArgSpec kListArgs[] = {
    JOV_KIND_FLAGS("kind"),
    scope_option("Filter by scope"),
    flag("json", "json", kJsonHelp),
};

constexpr ArgSpec kShowArgs[] = {
    positional("name", "NAME", "Asset name", true),
    flag("json", "json", kJsonHelp),
};

// Shared by tree and status, whose only argument is --json.
constexpr ArgSpec kJsonOnlyArgs[] = {
    flag("json", "json", kJsonHelp),
};

constexpr ArgSpec kDoctorArgs[] = {
    flag("fail_fast", "fail-fast", "Stop after the first mismatch"),
};

constexpr ArgSpec kResetArgs[] = {
    JOV_KIND_FLAGS("kind"),
    scope_option("Restrict reset to one scope"),
    flag("dry_run", "dry-run", "Show what would be removed without changing files"),
    flag("hard", "hard", "Also remove unmanaged files found in install roots"),
    flag("force", "force", "Skip confirmation guard"),
};

constexpr ArgSpec kRunArgs[] = {
    positional("source", "SOURCE", "URL or package specifier to run", true),
    flag("mcp", "mcp", {}, "kind"),
    flag("agent", "agent", {}, "kind"),
};

// --web is accepted as --open by take_long, but help never lists it and suggestions never offer
// it.
constexpr ArgSpec kLoginArgs[] = {
    ArgSpec{.id = "open",
            .form = ArgForm::Flag,
            .long_name = "open",
            .help = "Open the Tarnel token creation page in your browser first",
            .hidden_alias = "web"},
};

constexpr ArgSpec kScopeDefaultArgs[] = {
    positional("value", "VALUE", "New scope value (`local` or `global`). Shows current value if omitted", false),
};

#undef JOV_KIND_FLAGS

// Cache subcommands take no arguments; command_from_matches tells them apart by name alone.
constexpr CommandSpec kCacheCommands[] = {
    {.name = "dir", .about = "Print the cache directory path"},
    {.name = "clean", .about = "Remove all cached files"},
    {.name = "prune", .about = "Remove cache entries not referenced by any lockfile"},
};

constexpr CommandSpec kAuthCommands[] = {
    {.name = "login", .about = "Store a token in the system keyring", .args = kLoginArgs},
    {.name = "logout", .about = "Remove the stored token"},
    {.name = "status", .about = "Show whether a token is available"},
};

constexpr CommandSpec kScopeCommands[] = {
    {.name = "default", .about = "Set or show the repository-level default scope", .args = kScopeDefaultArgs},
};

// In dispatch order; the help lists them by display rank.
constexpr CommandSpec kCommands[] = {
    {.name = "init", .about = "Initialise a new jov project in the current directory", .display_rank = 1,
     .args = kInitArgs},
    {.name = "add", .about = "Add an asset to jov.toml and resolve it", .display_rank = 2, .args = kAddArgs},
    {.name = "sync", .about = "Install everything recorded in jov.lock", .display_rank = 3, .args = kSyncArgs},
    {.name = "remove", .about = "Remove an asset", .display_rank = 10, .args = kRemoveArgs},
    {.name = "promote", .about = "Promote an asset from local \u2192 global scope", .display_rank = 11,
     .args = kMoveScopeArgs},
    {.name = "demote", .about = "Demote an asset from global \u2192 local scope", .display_rank = 12,
     .args = kMoveScopeArgs},
    {.name = "update", .about = "Update one or all assets to their latest versions", .display_rank = 13,
     .args = kUpdateArgs},
    {.name = "lock", .about = "Resolve without installing (CI use)", .display_rank = 30, .args = kLockArgs},
    {.name = "overview", .about = "Show a consolidated view of managed and installed assets", .display_rank = 20,
     .args = kOverviewArgs},
    {.name = "list", .about = "List installed assets", .display_rank = 21, .args = kListArgs},
    {.name = "show", .about = "Show full details of a single asset", .display_rank = 22, .args = kShowArgs},
    {.name = "tree", .about = "Show the dependency tree", .display_rank = 23, .args = kJsonOnlyArgs},
    {.name = "doctor", .about = "Verify all installed file hashes match the lockfile", .display_rank = 24,
     .args = kDoctorArgs},
    {.name = "status", .about = "Show drift between manifest, lockfile, and disk", .display_rank = 25,
     .args = kJsonOnlyArgs},
    {.name = "reset", .about = "Reset installed assets and/or manifest state", .display_rank = 31,
     .args = kResetArgs},
    {.name = "cache", .about = "Manage the jov cache", .display_rank = 32, .subcommands = kCacheCommands},
    {.name = "run", .about = "Fetch and run an asset without installing it", .display_rank = 14, .args = kRunArgs},
    {.name = "auth", .about = "Manage authentication tokens", .display_rank = 33, .subcommands = kAuthCommands},
    {.name = "scope", .about = "Get or set the default scope", .display_rank = 34, .subcommands = kScopeCommands},
};

// render_command_help and the parser recognise the root by address, so a copy of kRoot would not
// get the version option or the command overview.
constexpr CommandSpec kRoot = {
    .name = "jov",
    .about = "Vestrel Plugin Manager \u2014 manage plugins, skills, agents, MCPs, hooks, workflows, and instructions",
    .subcommands = kCommands,
};

constexpr std::string_view kVerboseHelp = "Print additional strategy details for delegated vs native operations";
constexpr std::string_view kHelpCommandAbout = "Print this message or the help of the given subcommand(s)";

// Appended after the root help's options; it is written by hand rather than built from kCommands,
// so it has to be kept in step with that table.
constexpr std::string_view kCommandOverview =
    "Getting started:\n"
    "  init      Create a new jov.toml + jov.lock in the current directory\n"
    "  add       Add an asset to the manifest and resolve it\n"
    "  sync      Install everything recorded in jov.lock\n"
    "\n"
    "Manage assets:\n"
    "  remove    Remove a managed asset\n"
    "  promote   Move an asset from local to global scope\n"
    "  demote    Move an asset from global to local scope\n"
    "  update    Update one or all assets\n"
    "  run       Fetch and run an asset without installing it\n"
    "\n"
    "Inspect & diagnose:\n"
    "  overview  See the combined manifest, lockfile, and disk view\n"
    "  list      List installed assets\n"
    "  show      Show details for one asset\n"
    "  tree      Show the dependency tree\n"
    "  doctor    Verify installed file hashes\n"
    "  status    Show manifest/lockfile/disk drift\n"
    "\n"
    "Maintenance:\n"
    "  lock      Resolve without installing\n"
    "  reset     Remove managed state and installed assets\n"
    "  cache     Inspect or clean the download cache\n"
    "  auth      Manage authentication tokens\n"
    "  scope     Get or set the default install scope\n";

// Total help line width; append_rows gives the text column whatever is left after the left column,
// but never fewer than 20 columns.
constexpr size_t kHelpWidth = 100;

// ------------------------------------------------------------------------------------------------------------------
// Styling

struct Style {
  // When false every helper returns the text unchanged, so the output carries no escape sequences.
  bool on = false;
  // Wraps the text in an escape sequence with the given parameters and a reset after it;
  // display_width skips both when measuring.
  std::string paint(std::string_view text, std::string_view code) const {
    if (!on) return std::string(text);
    return fmt::format("\x1b[{}m{}\x1b[0m", code, text);
  }
  std::string heading(std::string_view t) const { return paint(t, "1;33"); }
  std::string usage_label(std::string_view t) const { return paint(t, "1;32"); }
  std::string error_label(std::string_view t) const { return paint(t, "1;31"); }
  std::string literal(std::string_view t) const { return paint(t, "36"); }
  std::string placeholder(std::string_view t) const { return paint(t, "36"); }
  std::string valid(std::string_view t) const { return paint(t, "32"); }
  std::string invalid(std::string_view t) const { return paint(t, "33"); }
};

// Code points on screen, not counting ANSI style sequences.
size_t display_width(std::string_view text) {
  // Each ESC byte is skipped along with everything up to and including the next 'm'; for example a
  // 4-byte word painted with code "36" still measures 4.
  size_t n = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == 0x1b) {
      while (i < text.size() && text[i] != 'm') ++i;
      continue;
    }
    // Only bytes that are not UTF-8 continuation bytes are counted, so a 3-byte arrow counts as
    // one column.
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

// Joins the words of a bracketed note so that wrapping never splits it.
constexpr char kNoBreakSpace = '\x1f';
// For example "[default: local]" becomes a single word for wrap_paragraph; wrap_paragraph turns
// the joining character back into spaces once the lines are built.
std::string unbreakable(std::string text) {
  std::replace(text.begin(), text.end(), ' ', kNoBreakSpace);
  return text;
}

// Word-wraps one paragraph to `width` columns.
std::vector<std::string> wrap_paragraph(std::string_view text, size_t width) {
  // Greedy fill: words go on the current line until the next would pass `width`. A word wider than
  // `width` still gets its own line unbroken.
  std::vector<std::string> lines;
  std::string line;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t space = text.find(' ', pos);
    std::string_view word = text.substr(pos, space == std::string_view::npos ? std::string_view::npos : space - pos);
    pos = space == std::string_view::npos ? text.size() : space + 1;
    // Runs of spaces give empty words, which are dropped, so several spaces collapse into one.
    if (word.empty()) continue;
    // With width 10, line "abc def" (7 columns) plus " ghij" would make 12, so "abc def" is closed
    // and "ghij" starts the next line.
    if (!line.empty() && display_width(line) + 1 + display_width(word) > width) {
      lines.push_back(std::move(line));
      line.clear();
    }
    if (!line.empty()) line += ' ';
    line += word;
  }
  // Empty or all-space input still yields one empty line, so each paragraph produces at least one
  // row.
  if (!line.empty() || lines.empty()) lines.push_back(std::move(line));
  for (auto& l : lines) std::replace(l.begin(), l.end(), kNoBreakSpace, ' ');
  return lines;
}

// Splits on '\n' and wraps each paragraph on its own; an empty paragraph becomes an empty line, so
// "A.\n\nB" gives "A.", "" and "B".
std::vector<std::string> wrap_text(std::string_view text, size_t width) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (true) {
    size_t nl = text.find('\n', pos);
    std::string_view para = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (para.empty()) {
      out.emplace_back();
    } else {
      for (auto& l : wrap_paragraph(para, width)) out.push_back(std::move(l));
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return out;
}

// Each value is styled separately, so a list stays readable with colour on.
std::string join_values(std::span<const std::string_view> values, const Style& style) {
  std::string out;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out += ", ";
    out += style.valid(values[i]);
  }
  return out;
}

// "--scope <SCOPE>", "--json", "<NAME>" or "[NAME]": how messages name an argument.
std::string arg_display(const ArgSpec& a, bool force_required = false) {
  switch (a.form) {
    case ArgForm::Flag:
      return fmt::format("--{}", a.long_name);
    case ArgForm::Option:
    case ArgForm::Repeated:
      return fmt::format("--{} <{}>", a.long_name, a.value_name);
    case ArgForm::Positional:
      // A positional with a required_unless can be left out, so usage and help show it in square
      // brackets even though it is marked required.
      return (a.required && a.required_unless.empty()) || force_required ? fmt::format("<{}>", a.value_name)
                 : fmt::format("[{}]", a.value_name);
  }
  return {};
}

// Decides whether -h and --help say that the other gives more or less.
bool has_long_help(const CommandSpec& cmd) {
  return std::any_of(cmd.args.begin(), cmd.args.end(), [](const ArgSpec& a) { return !a.long_help.empty(); });
}

// Options are folded into "[OPTIONS]"; only positionals are named one by one, in table order.
std::string usage_line(const CommandSpec& cmd, const std::vector<std::string>& path) {
  std::string out = "jov";
  for (const auto& p : path) out += " " + p;
  out += " [OPTIONS]";
  for (const auto& a : cmd.args)
    if (a.form == ArgForm::Positional) out += " " + arg_display(a);
  if (!cmd.subcommands.empty()) out += " <COMMAND>";
  return out;
}

// stable_sort keeps table order for equal ranks; for example run (rank 14) is listed right after
// update (13) although it is last in kCommands.
std::vector<const CommandSpec*> listed_subcommands(const CommandSpec& cmd) {
  std::vector<const CommandSpec*> subs;
  for (const auto& s : cmd.subcommands) subs.push_back(&s);
  std::stable_sort(subs.begin(), subs.end(),
                   [](const CommandSpec* a, const CommandSpec* b) { return a->display_rank < b->display_rank; });
  return subs;
}

// `left` is the unstyled text used to measure column width; `left_styled` is what gets printed.
struct HelpRow {
  std::string left;  // unstyled
  std::string left_styled;
  std::string text;
};

// The text column starts after a 2-space indent, the left column and a 2-space gap: with
// left_width 20 that is column 24 and text_width 76.
void append_rows(std::string& out, const std::vector<HelpRow>& rows, size_t left_width) {
  const size_t column = 2 + left_width + 2;
  const size_t text_width = kHelpWidth > column + 20 ? kHelpWidth - column : 20;
  for (const auto& row : rows) {
    std::string line = "  " + row.left_styled;
    if (row.text.empty()) {
      out += line + "\n";
      continue;
    }
    // Padding assumes left_width is at least the widest row's left text, which every caller
    // ensures by taking the maximum first.
    line += std::string(left_width - display_width(row.left) + 2, ' ');
    auto lines = wrap_text(row.text, text_width);
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i == 0) {
        out += line + lines[i] + "\n";
      } else if (lines[i].empty()) {
        out += "\n";
      } else {
        out += std::string(column, ' ') + lines[i] + "\n";
      }
    }
  }
}

// Builds, in order, the about text, usage, commands (with "help" always last), arguments, options
// and, for the root only, the hand-written overview.
std::string render_command_help(const CommandSpec& cmd, const std::vector<std::string>& path, bool long_form,
                                 const Style& style) {
  const bool is_root = &cmd == &kRoot;
  std::string out;
  out += cmd.about;
  out += "\n\n";
  out += style.usage_label("Usage:") + " " + style.literal(usage_line(cmd, path)) + "\n";

  if (!cmd.subcommands.empty()) {
    std::vector<HelpRow> rows;
    // Starts at 4 so the "help" row added after the loop fits the column.
    size_t width = 4;  // "help"
    for (const auto* s : listed_subcommands(cmd)) {
      rows.push_back({std::string(s->name), style.literal(s->name), std::string(s->about)});
      width = std::max(width, display_width(s->name));
    }
    rows.push_back({"help", style.literal("help"), std::string(kHelpCommandAbout)});
    out += "\n" + style.heading("Commands:") + "\n";
    append_rows(out, rows, width);
  }

  std::vector<HelpRow> arguments;
  std::vector<HelpRow> options;
  for (const auto& a : cmd.args) {
    // The long help text is used only for --help; -h always uses the short help.
    std::string text(long_form && !a.long_help.empty() ? a.long_help : a.help);
    if (!a.default_value.empty())
      text += (text.empty() ? "" : " ") + unbreakable(fmt::format("[default: {}]", a.default_value));
    if (!a.possible_values.empty())
      text += (text.empty() ? "" : " ") +
              unbreakable(fmt::format("[possible values: {}]", join_values(a.possible_values, style)));
    if (a.form == ArgForm::Positional) {
      std::string left = arg_display(a);
      arguments.push_back({left, style.placeholder(left), text});
    } else {
      // Long options are indented four spaces so that "--" lines up with the "--" after "-h, " in
      // the built-in rows below.
      std::string left = fmt::format("    --{}", a.long_name);
      std::string styled = "    " + style.literal(fmt::format("--{}", a.long_name));
      if (a.form != ArgForm::Flag) {
        left += fmt::format(" <{}>", a.value_name);
        styled += " " + style.placeholder(fmt::format("<{}>", a.value_name));
      }
      options.push_back({left, styled, text});
    }
  }
  // Added at every level after the table arguments, matching take_long and take_short, which
  // accept --verbose and --help anywhere.
  options.push_back({"-v, --verbose", style.literal("-v") + ", " + style.literal("--verbose"), std::string(kVerboseHelp)});
  std::string help_text = "Print help";
  if (has_long_help(cmd)) help_text = long_form ? "Print help (see a summary with '-h')" : "Print help (see more with '--help')";
  options.push_back({"-h, --help", style.literal("-h") + ", " + style.literal("--help"), help_text});
  // Only the root lists --version, matching the parser, which accepts -V and --version only at the
  // root.
  if (is_root) options.push_back({"-V, --version", style.literal("-V") + ", " + style.literal("--version"), "Print version"});

  // One width is shared by Arguments and Options so both tables line up.
  size_t width = 0;
  for (const auto& r : arguments) width = std::max(width, display_width(r.left));
  for (const auto& r : options) width = std::max(width, display_width(r.left));
  if (!arguments.empty()) {
    out += "\n" + style.heading("Arguments:") + "\n";
    append_rows(out, arguments, width);
  }
  out += "\n" + style.heading("Options:") + "\n";
  append_rows(out, options, width);

  if (is_root) {
    out += "\n";
    out += kCommandOverview;
  }
  return out;
}

// The text shown when "help" appears again in a help path, as in "jov help help".
std::string render_help_command_help(const std::vector<std::string>& parent_path, const Style& style) {
  std::string usage = "jov";
  for (const auto& p : parent_path) usage += " " + p;
  usage += " help [COMMAND]...";
  std::string out = std::string(kHelpCommandAbout) + "\n\n";
  out += style.usage_label("Usage:") + " " + style.literal(usage) + "\n\n";
  out += style.heading("Arguments:") + "\n";
  out += "  " + style.placeholder("[COMMAND]...") + "  Print help for the subcommand(s)\n";
  return out;
}

// A linear search by exact name; it returns nullptr when nothing matches.
const CommandSpec* find_subcommand(const CommandSpec& cmd, std::string_view name) {
  for (const auto& s : cmd.subcommands)
    if (s.name == name) return &s;
  return nullptr;
}

std::optional<std::string> best_suggestion(std::string_view word, const std::vector<std::string>& candidates) {
  double best = 0.7;
  std::optional<std::string> found;
  const std::string lowered = core::ascii_lower(word);
  for (const auto& c : candidates) {
    double score = name_similarity(lowered, core::ascii_lower(c));
    if (score > best) {
      best = score;
      found = c;
    }
  }
  return found;
}

// ------------------------------------------------------------------------------------------------------------------
// Parser

class Parser {
 public:
  // Only a reference to args is kept, so args must outlive the Parser; parse_matches builds one
  // and runs it in the same expression.
  Parser(const std::vector<std::string>& args, bool colour_out, bool colour_err)
      : args_(args), out_style_{colour_out}, err_style_{colour_err} {}

  std::variant<Matches, ParseExit> run();

 private:
  // One entry per argument, recorded at its first value, used for conflict checks.
  struct Given {
    const ArgSpec* spec;
  };

  // Status 2, text on the stderr side; the usage line is for the level reached so far, so an error
  // after "jov add" shows add's usage.
  ParseExit usage_error(const std::string& message, const std::string& tip = {}) const {
    std::string text = err_style_.error_label("error:") + " " + message + "\n";
    if (!tip.empty()) text += "\n  " + err_style_.valid("tip:") + " " + tip + "\n";
    text += "\n" + err_style_.usage_label("Usage:") + " " + err_style_.literal(usage_line(*cmd_, path_)) + "\n";
    text += "\nFor more information, try '" + err_style_.literal("--help") + "'.\n";
    return ParseExit{2, {}, text};
  }
  // Status 0, text on the stdout side, styled for stdout.
  ParseExit help_exit(bool long_form) const {
    return ParseExit{0, render_command_help(*cmd_, path_, long_form, out_style_), {}};
  }
  std::string quoted_literal(std::string_view t) const { return "'" + err_style_.literal(t) + "'"; }

  std::optional<ParseExit> take_long(size_t& i);
  std::optional<ParseExit> take_short(size_t& i);
  std::optional<ParseExit> take_value(const ArgSpec& spec, std::string value);
  std::optional<ParseExit> set_verbose();
  ParseExit help_subcommand(size_t first);
  std::optional<ParseExit> validate_level() const;

  const std::vector<std::string>& args_;
  Style out_style_;
  Style err_style_;
  // The level being parsed; it starts at the root and moves down as each subcommand name is read.
  const CommandSpec* cmd_ = &kRoot;
  std::vector<std::string> path_;
  // Values gathered from every level, keyed by argument id.
  Matches matches_;
  std::vector<Given> given_;  // arguments of the current level, in command-line order
  // How many positionals of the current level have been filled; it is reset on going down a level.
  size_t positional_index_ = 0;
};

// --verbose is accepted at any level but only once in the whole line, so "-vv" and "-v ...
// --verbose" are both usage errors.
std::optional<ParseExit> Parser::set_verbose() {
  if (matches_.verbose)
    return usage_error(fmt::format("the argument {} cannot be used multiple times", quoted_literal("--verbose")));
  matches_.verbose = true;
  return std::nullopt;
}

// Checks the value against possible_values before storing it, so a rejected value never enters
// Matches or given_.
std::optional<ParseExit> Parser::take_value(const ArgSpec& spec, std::string value) {
  if (!spec.possible_values.empty() &&
      std::find(spec.possible_values.begin(), spec.possible_values.end(), value) == spec.possible_values.end()) {
    std::string message =
        fmt::format("invalid value '{}' for {}\n  [possible values: {}]", err_style_.invalid(value),
                    quoted_literal(arg_display(spec)), join_values(spec.possible_values, err_style_));
    std::vector<std::string> candidates(spec.possible_values.begin(), spec.possible_values.end());
    std::string tip;
    if (auto s = best_suggestion(value, candidates)) tip = fmt::format("a similar value exists: '{}'", err_style_.valid(*s));
    return usage_error(message, tip);
  }
  // Flags store an empty string here too, so a repeated flag is rejected by the same check as a
  // repeated option.
  auto& slot = matches_.values[std::string(spec.id)];
  if (spec.form != ArgForm::Repeated && !slot.empty())
    return usage_error(
        fmt::format("the argument {} cannot be used multiple times", quoted_literal(arg_display(spec))));
  // Only the first value adds a Given, so a repeated --arg or --env takes part in conflict checks
  // once.
  if (slot.empty()) given_.push_back({&spec});
  slot.push_back(std::move(value));
  return std::nullopt;
}

// Handles "--name" and "--name=value"; `i` is advanced past whatever the option uses, one or two
// arguments, unless an error or an exit is returned.
std::optional<ParseExit> Parser::take_long(size_t& i) {
  const std::string& arg = args_[i];
  const size_t eq = arg.find('=');
  // The name is the text between "--" and the first '=', or the whole rest when there is no '='.
  const std::string name = arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
  std::optional<std::string> attached;
  if (eq != std::string::npos) attached = arg.substr(eq + 1);

  auto no_value = [&](std::string_view shown) -> std::optional<ParseExit> {
    if (!attached) return std::nullopt;
    return usage_error(fmt::format("unexpected value '{}' for {} found; no more were expected",
                                   err_style_.invalid(*attached), quoted_literal(shown)));
  };

  // These built-ins are checked before the command's own arguments, so no table entry can take the
  // names help or verbose.
  if (name == "help") {
    if (auto e = no_value("--help")) return e;
    return help_exit(true);
  }
  // Below the root, --version is looked up like any other name and, finding no spec, becomes an
  // unexpected argument.
  if (name == "version" && cmd_ == &kRoot) {
    if (auto e = no_value("--version")) return e;
    return ParseExit{0, std::string(kVersionText) + "\n", {}};
  }
  if (name == "verbose") {
    if (auto e = no_value("--verbose")) return e;
    ++i;
    return set_verbose();
  }

  const ArgSpec* spec = nullptr;
  for (const auto& a : cmd_->args) {
    if (a.form == ArgForm::Positional) continue;
    if (a.long_name == name || (!a.hidden_alias.empty() && a.hidden_alias == name)) {
      spec = &a;
      break;
    }
  }
  // The suggestion list holds the built-ins valid at this level plus the level's own option names.
  if (!spec) {
    std::vector<std::string> candidates = {"verbose", "help"};
    if (cmd_ == &kRoot) candidates.push_back("version");
    for (const auto& a : cmd_->args)
      if (a.form != ArgForm::Positional) candidates.emplace_back(a.long_name);
    std::string tip;
    if (auto s = best_suggestion(name, candidates))
      tip = fmt::format("a similar argument exists: {}", quoted_literal("--" + *s));
    // The message names the argument without its attached value.
    std::string shown = attached ? arg.substr(0, eq) : arg;
    return usage_error(fmt::format("unexpected argument {} found", quoted_literal(shown)), tip);
  }

  if (spec->form == ArgForm::Flag) {
    if (auto e = no_value(arg_display(*spec))) return e;
    ++i;
    return take_value(*spec, std::string());
  }

  std::string value;
  if (attached) {
    value = *attached;
    ++i;
  } else if (i + 1 < args_.size() && !(args_[i + 1].size() > 1 && args_[i + 1][0] == '-')) {
    value = args_[i + 1];
    i += 2;
  } else {
    std::string message =
        fmt::format("a value is required for {} but none was supplied", quoted_literal(arg_display(*spec)));
    if (!spec->possible_values.empty())
      message += fmt::format("\n  [possible values: {}]", join_values(spec->possible_values, err_style_));
    return usage_error(message);
  }
  return take_value(*spec, std::move(value));
}

// Short options can be bundled: "-vh" sets verbose and then returns help. -h gives the short form
// of help, and any letter other than h, v or a root-level V is rejected.
std::optional<ParseExit> Parser::take_short(size_t& i) {
  const std::string& arg = args_[i];
  for (size_t k = 1; k < arg.size(); ++k) {
    const char c = arg[k];
    if (c == 'h') return help_exit(false);
    if (c == 'V' && cmd_ == &kRoot) return ParseExit{0, std::string(kVersionText) + "\n", {}};
    if (c == 'v') {
      if (auto e = set_verbose()) return e;
      continue;
    }
    return usage_error(fmt::format("unexpected argument {} found", quoted_literal(fmt::format("-{}", c))));
  }
  // `i` moves on only once the whole cluster has been read.
  ++i;
  return std::nullopt;
}

// Reads the remaining arguments as a path of subcommand names from the current level; anything
// else, options included, is an unrecognized subcommand.
ParseExit Parser::help_subcommand(size_t first) {
  const CommandSpec* target = cmd_;
  std::vector<std::string> target_path = path_;
  for (size_t k = first; k < args_.size(); ++k) {
    const std::string& name = args_[k];
    if (name == "help") {
      return ParseExit{0, render_help_command_help(target_path, out_style_), {}};
    }
    // A leaf command has no subcommands, so any further name after it is rejected.
    const CommandSpec* sub = target->subcommands.empty() ? nullptr : find_subcommand(*target, name);
    if (!sub) {
      std::vector<std::string> candidates;
      for (const auto& s : target->subcommands) candidates.emplace_back(s.name);
      std::string tip;
      if (auto s = best_suggestion(name, candidates))
        tip = fmt::format("a similar subcommand exists: {}", quoted_literal(*s));
      // The usage line in this error is for the level where "help" was typed, not for the target
      // reached so far.
      return usage_error(fmt::format("unrecognized subcommand {}", quoted_literal(name)), tip);
    }
    target = sub;
    target_path.push_back(name);
  }
  // An empty path after "help" shows the current level's own help, in long form.
  return ParseExit{0, render_command_help(*target, target_path, true, out_style_), {}};
}

// Only the current level's arguments are checked, since given_ is cleared on going down a level.
// Pairs are tried in command-line order and the first clash found is reported, naming the earlier
// argument first.
std::optional<ParseExit> Parser::validate_level() const {
  // Conflicts: members of one group, or an explicit conflict, in command-line order.
  for (size_t later = 0; later < given_.size(); ++later) {
    for (size_t earlier = 0; earlier < later; ++earlier) {
      const ArgSpec& a = *given_[earlier].spec;
      const ArgSpec& b = *given_[later].spec;
      const bool same_group = !a.group.empty() && a.group == b.group;
      const bool explicit_conflict = (!a.conflicts_with.empty() && a.conflicts_with == b.id) ||
                                     (!b.conflicts_with.empty() && b.conflicts_with == a.id);
      if (same_group || explicit_conflict)
        return usage_error(fmt::format("the argument {} cannot be used with {}", quoted_literal(arg_display(a)),
                                       quoted_literal(arg_display(b))));
    }
  }
  std::vector<std::string> missing;
  for (const auto& a : cmd_->args) {
    // An argument whose required_unless partner is present counts as given, so "add --url X"
    // passes without SOURCE.
    if (!a.required || matches_.has(a.id)) continue;
    if (!a.required_unless.empty() && matches_.has(a.required_unless)) continue;
    missing.push_back(arg_display(a, true));
  }
  if (!missing.empty()) {
    std::string message = "the following required arguments were not provided:";
    for (const auto& m : missing) message += "\n  " + err_style_.literal(m);
    return usage_error(message);
  }
  return std::nullopt;
}

// Every argument is read in one left-to-right pass; `i` is advanced by the take_* helpers or right
// here, so each branch ends with `continue` or an early return.
std::variant<Matches, ParseExit> Parser::run() {
  // No arguments at all prints root help on stderr and exits with status 2.
  if (args_.empty()) return ParseExit{2, {}, render_command_help(kRoot, {}, false, err_style_)};

  bool after_double_dash = false;
  size_t i = 0;
  while (i < args_.size()) {
    const std::string& arg = args_[i];
    // "--" ends option parsing for the rest of the line; after it even a subcommand name is read
    // as a positional value.
    if (!after_double_dash && arg == "--") {
      after_double_dash = true;
      ++i;
      continue;
    }
    if (!after_double_dash && arg.starts_with("--")) {
      if (auto e = take_long(i)) return *e;
      continue;
    }
    // A lone "-" is not an option and falls through to be read as a subcommand name or a
    // positional.
    if (!after_double_dash && arg.size() > 1 && arg[0] == '-') {
      if (auto e = take_short(i)) return *e;
      continue;
    }
    if (!cmd_->subcommands.empty() && !after_double_dash) {
      // "help" is a subcommand only where the level has subcommands; at a leaf it is an ordinary
      // positional value.
      if (arg == "help") return help_subcommand(i + 1);
      const CommandSpec* sub = find_subcommand(*cmd_, arg);
      if (!sub) {
        std::vector<std::string> candidates;
        for (const auto& s : cmd_->subcommands) candidates.emplace_back(s.name);
        candidates.emplace_back("help");
        std::string tip;
        if (auto s = best_suggestion(arg, candidates))
          tip = fmt::format("a similar subcommand exists: {}", quoted_literal(*s));
        return usage_error(fmt::format("unrecognized subcommand {}", quoted_literal(arg)), tip);
      }
      cmd_ = sub;
      path_.push_back(arg);
      // Conflict tracking and positional counting start again at each new level.
      given_.clear();
      positional_index_ = 0;
      ++i;
      // A command that needs a subcommand and got nothing at all shows its help instead.
      if (i == args_.size() && !sub->subcommands.empty())
        return ParseExit{2, {}, render_command_help(*sub, path_, false, err_style_)};
      continue;
    }
    // A positional value.
    const ArgSpec* spec = nullptr;
    // The value fills the next unfilled positional; for remove the first fills NAME and a second
    // is an unexpected argument.
    size_t seen = 0;
    for (const auto& a : cmd_->args) {
      if (a.form != ArgForm::Positional) continue;
      if (seen++ == positional_index_) {
        spec = &a;
        break;
      }
    }
    if (!spec) return usage_error(fmt::format("unexpected argument {} found", quoted_literal(arg)));
    ++positional_index_;
    if (auto e = take_value(*spec, arg)) return *e;
    ++i;
  }

  // The line ended on a level that still needed a subcommand.
  if (!cmd_->subcommands.empty()) {
    std::string names;
    for (const auto* s : listed_subcommands(*cmd_)) names += std::string(s->name) + ", ";
    names += "help";
    std::string full = "jov";
    for (const auto& p : path_) full += " " + p;
    return usage_error(fmt::format("{} requires a subcommand but one was not provided\n  [subcommands: {}]",
                                   quoted_literal(full), names));
  }
  if (auto e = validate_level()) return *e;
  // The path tells command_from_matches which Args struct to build.
  matches_.path = path_;
  return std::move(matches_);
}

// ------------------------------------------------------------------------------------------------------------------
// Read-back

struct Reader {
  // Holds only a reference; the Matches must outlive the Reader.
  const Matches& m;
  // A flag is set exactly when its id has any stored value.
  bool flag(std::string_view id) const { return m.has(id); }
  std::optional<std::string> text(std::string_view id) const {
    auto it = m.values.find(id);
    // Gives the first value, or nothing when the id was never given.
    if (it == m.values.end() || it->second.empty()) return std::nullopt;
    return it->second.front();
  }
  std::vector<std::string> list(std::string_view id) const {
    auto it = m.values.find(id);
    return it == m.values.end() ? std::vector<std::string>{} : it->second;
  }
  std::optional<Scope> scope(std::string_view id) const {
    auto t = text(id);
    if (!t) return std::nullopt;
    return *t == "global" ? Scope::Global : Scope::Local;
  }
  // The target type must have all seven kind fields; each one is set from its flag's presence.
  template <class A>
  void kinds(A& a) const {
    a.plugin = flag("plugin");
    a.skill = flag("skill");
    a.agent = flag("agent");
    a.mcp = flag("mcp");
    a.hook = flag("hook");
    a.workflow = flag("workflow");
    a.instruction = flag("instruction");
  }
};

// Expects Matches from a successful parse; path.at(0) throws when the path is empty.
Commands command_from_matches(const Matches& m) {
  const Reader r{m};
  const std::string& name = m.path.at(0);
  if (name == "init") {
    // value_or(Local) matches the default that help shows for init's --scope.
    return InitArgs{.name = r.text("name"), .scope = r.scope("scope").value_or(Scope::Local), .force = r.flag("force")};
  }
  if (name == "add") {
    AddArgs a;
    a.source = r.text("source");
    a.url = r.text("url");
    r.kinds(a);
    a.scope = r.scope("scope");
    a.group = r.text("group").value_or("default");
    a.rev = r.text("rev");
    a.sse = r.flag("sse");
    // Left unset when --type is absent.
    if (auto t = r.text("transport_type")) a.transport_type = *t == "sse" ? TransportType::Sse : TransportType::Http;
    a.npx = r.flag("npx");
    a.docker = r.flag("docker");
    a.uvx = r.flag("uvx");
    a.script = r.flag("script");
    a.release = r.flag("release");
    a.bin = r.text("bin");
    a.path = r.flag("path");
    a.command_args = r.list("command_args");
    a.env = r.list("env");
    return a;
  }
  if (name == "sync") return SyncArgs{.group = r.text("group"), .scope = r.scope("scope"), .frozen = r.flag("frozen")};
  if (name == "remove") {
    RemoveArgs a;
    // NAME is required, so after validation it is present; the empty fallback only satisfies the
    // type.
    a.name = r.text("name").value_or("");
    r.kinds(a);
    a.scope = r.scope("scope");
    return a;
  }
  if (name == "promote" || name == "demote") {
    MoveScopeFields f;
    f.name = r.text("name").value_or("");
    r.kinds(f);
    if (name == "promote") return PromoteArgs{f};
    return DemoteArgs{f};
  }
  if (name == "update") return UpdateArgs{.name = r.text("name"), .dry_run = r.flag("dry_run")};
  if (name == "lock") return LockArgs{.check = r.flag("check")};
  if (name == "overview") {
    OverviewArgs a;
    r.kinds(a);
    a.scope = r.scope("scope");
    a.with_status = r.flag("with_status");
    a.external = r.flag("external");
    a.json = r.flag("json");
    return a;
  }
  if (name == "list") {
    ListArgs a;
    r.kinds(a);
    a.scope = r.scope("scope");
    a.json = r.flag("json");
    return a;
  }
  if (name == "show") return ShowArgs{.name = r.text("name").value_or(""), .json = r.flag("json")};
  if (name == "tree") return TreeArgs{.json = r.flag("json")};
  if (name == "doctor") return DoctorArgs{.fail_fast = r.flag("fail_fast")};
  if (name == "status") return StatusArgs{.json = r.flag("json")};
  if (name == "reset") {
    ResetArgs a;
    r.kinds(a);
    a.scope = r.scope("scope");
    a.dry_run = r.flag("dry_run");
    a.hard = r.flag("hard");
    a.force = r.flag("force");
    return a;
  }
  if (name == "cache") {
    const std::string& sub = m.path.at(1);
    // Any name other than dir or clean maps to Prune; the parser admits only the three listed
    // names.
    return CacheArgs{.command = sub == "dir"     ? CacheCommand::Dir
                                : sub == "clean" ? CacheCommand::Clean
                                                 : CacheCommand::Prune};
  }
  if (name == "run") return RunArgs{.source = r.text("source").value_or(""), .mcp = r.flag("mcp"), .agent = r.flag("agent")};
  if (name == "auth") {
    const std::string& sub = m.path.at(1);
    if (sub == "login") return AuthArgs{LoginArgs{.open = r.flag("open")}};
    if (sub == "logout") return AuthArgs{AuthLogout{}};
    // Any name other than login or logout maps to status.
    return AuthArgs{AuthStatus{}};
  }
  // scope default [VALUE]
  return ScopeArgs{ScopeDefaultArgs{.value = r.text("value")}};
}

}  // namespace

// Gives other code the same tables the parser uses.
const CommandSpec& root_command() { return kRoot; }

std::variant<Matches, ParseExit> parse_matches(const std::vector<std::string>& args, bool colour_out,
                                               bool colour_err) {
  return Parser(args, colour_out, colour_err).run();
}

// Carries over only the verbose switch and the typed command; the raw values and path are not
// kept.
Cli cli_from_matches(const Matches& matches) {
  return Cli{.verbose = matches.verbose, .command = command_from_matches(matches)};
}

// A ParseExit is passed on untouched; only a successful parse is converted.
std::variant<Cli, ParseExit> parse_cli(const std::vector<std::string>& args, bool colour_out, bool colour_err) {
  auto parsed = parse_matches(args, colour_out, colour_err);
  if (auto* exit = std::get_if<ParseExit>(&parsed)) return std::move(*exit);
  return cli_from_matches(std::get<Matches>(parsed));
}

// Returns an empty string when a name in the path matches no subcommand; colour is decided by the
// caller, not by any stream.
std::string render_help(const std::vector<std::string>& path, bool long_form, bool colour) {
  const CommandSpec* cmd = &kRoot;
  for (const auto& name : path) {
    cmd = find_subcommand(*cmd, name);
    if (!cmd) return {};
  }
  return render_command_help(*cmd, path, long_form, Style{colour});
}

// Jaro–Winkler similarity from 0 to 1. For "sync" and "synk": window 1, three matches, no
// transpositions, jaro (0.75 + 0.75 + 1) / 3 ≈ 0.833, prefix 3, result ≈ 0.883, which beats
// best_suggestion's 0.7.
double name_similarity(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return 1.0;
  if (a.empty() || b.empty()) return 0.0;
  // Characters match only within this distance of the same index: half the longer length minus
  // one, and 0 when the longer length is 1.
  const size_t window = std::max(a.size(), b.size()) / 2 == 0 ? 0 : std::max(a.size(), b.size()) / 2 - 1;
  std::vector<bool> a_matched(a.size(), false), b_matched(b.size(), false);
  size_t matches = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    const size_t lo = i > window ? i - window : 0;
    const size_t hi = std::min(b.size(), i + window + 1);
    for (size_t j = lo; j < hi; ++j) {
      // Each character of b matches at most once, and the first free match in the window wins.
      if (b_matched[j] || a[i] != b[j]) continue;
      a_matched[i] = b_matched[j] = true;
      ++matches;
      break;
    }
  }
  if (matches == 0) return 0.0;
  size_t transpositions = 0;
  // Walks the matched characters of both strings in order; each pair that differs counts as half a
  // transposition in the formula below.
  for (size_t i = 0, j = 0; i < a.size(); ++i) {
    if (!a_matched[i]) continue;
    while (!b_matched[j]) ++j;
    if (a[i] != b[j]) ++transpositions;
    ++j;
  }
  const double m = static_cast<double>(matches);
  const double jaro = (m / a.size() + m / b.size() + (m - transpositions / 2.0) / m) / 3.0;
  // The common prefix, up to four characters, raises the score by 0.1 per character of the
  // distance left to 1.
  size_t prefix = 0;
  while (prefix < std::min<size_t>({4, a.size(), b.size()}) && a[prefix] == b[prefix]) ++prefix;
  return jaro + 0.1 * prefix * (1.0 - jaro);
}

}  // namespace jov::cli
