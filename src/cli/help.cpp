/*
 * Renders the help text of each command level from the registry's CommandSpec tables: a usage
 * line, a Commands table when the level has subcommands, Arguments and Options tables, and for the
 * root the fixed command overview. Each table is built as HelpRow entries whose left cells share
 * one width. append_rows then pads the left cells and word-wraps the right text to a 100-column
 * page through wrap_text. Notes such as defaults have their spaces swapped for a joining mark
 * before wrapping so they stay whole, and wrap_paragraph turns the marks back into spaces. Colour
 * comes only from HelpStyle, so each row keeps its unstyled left text for measuring.
 */
#include "cli/help.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "cli/registry.hpp"
#include "cli/ui/paint.hpp"

namespace jov::cli {

// Delegates to paint_when with the style's own switch, so whether any of the named styles applies
// depends only on `on`.
std::string HelpStyle::paint(std::string_view text, std::string_view code) const { return paint_when(text, code, on); }

namespace {

constexpr std::string_view kVerboseHelp = "Print additional strategy details for delegated vs native operations";
constexpr std::string_view kHelpCommandAbout = "Print this message or the help of the given subcommand(s)";

// Printed as is after the Options table of the root help only; it is neither wrapped nor painted,
// and its names are fixed text that does not follow the registry.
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

// Total columns of a help line; append_rows subtracts the left column from it to get the width of
// the wrapped text.
constexpr size_t kHelpWidth = 100;


// Joins the words of a bracketed note so that wrapping never splits it.
constexpr char kNoBreakSpace = '\x1f';
// Takes the string by value and returns the edited copy; in "[default: x]" the one space becomes
// the joining mark, so wrap_paragraph sees a single word.
std::string unbreakable(std::string text) {
  std::replace(text.begin(), text.end(), ' ', kNoBreakSpace);
  return text;
}

// Columns of a word that may hold joining marks (each stands for one space).
size_t word_columns(std::string_view text) {
  // The marks are counted on top of display_width so a joined note is measured as if its spaces
  // were still there: "[default: x]" adds one column for its one mark.
  return display_width(text) + static_cast<size_t>(std::count(text.begin(), text.end(), kNoBreakSpace));
}

// Word-wraps one paragraph to `width` columns.
std::vector<std::string> wrap_paragraph(std::string_view text, size_t width) {
  // Words are split on single spaces, and runs of spaces collapse because empty words are skipped.
  // A word wider than `width` is never broken; it starts a new line and overflows it. At width 10,
  // "aaa bbb ccc" gives "aaa bbb" (7 columns) and then "ccc", because 7 + 1 + 3 = 11 exceeds 10.
  std::vector<std::string> lines;
  std::string line;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t space = text.find(' ', pos);
    std::string_view word = text.substr(pos, space == std::string_view::npos ? std::string_view::npos : space - pos);
    pos = space == std::string_view::npos ? text.size() : space + 1;
    if (word.empty()) continue;
    if (!line.empty() && word_columns(line) + 1 + word_columns(word) > width) {
      lines.push_back(std::move(line));
      line.clear();
    }
    if (!line.empty()) line += ' ';
    line += word;
  }
  // The lines.empty() test makes a paragraph of only spaces yield one empty line instead of none,
  // so callers always get at least one line.
  if (!line.empty() || lines.empty()) lines.push_back(std::move(line));
  // Marks are restored only after all measuring is done, so joined notes print with ordinary
  // spaces.
  for (auto& l : lines) std::replace(l.begin(), l.end(), kNoBreakSpace, ' ');
  return lines;
}

// Splits on '\n' and wraps each paragraph on its own; an empty paragraph becomes an empty line, so
// "a\n\nb" gives "a", "", "b", and a trailing newline adds a trailing empty line.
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

}  // namespace

// The separator goes before every value but the first: {"a", "b"} becomes "a, b", with each value
// painted on its own.
std::string join_values(std::span<const std::string_view> values, const HelpStyle& style) {
  std::string out;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out += ", ";
    out += style.valid(values[i]);
  }
  return out;
}

// "--scope <SCOPE>", "--json", "<NAME>" or "[NAME]": how messages name an argument.
std::string arg_display(const ArgSpec& a, bool force_required) {
  // A positional is bracketed as optional when it is not required, or when required_unless lets
  // another argument stand in for it; force_required overrides this for the list of missing
  // arguments.
  switch (a.form) {
    case ArgForm::Flag:
      return fmt::format("--{}", a.long_name);
    case ArgForm::Option:
    case ArgForm::Repeated:
      return fmt::format("--{} <{}>", a.long_name, a.value_name);
    case ArgForm::Positional:
      return (a.required && !a.required_unless) || force_required ? fmt::format("<{}>", a.value_name)
                 : fmt::format("[{}]", a.value_name);
  }
  // Reached only for a form value outside the enumerators handled above.
  return {};
}

namespace {

// When any argument has a long_help, -h and --help render different texts, and the -h/--help row
// says so.
bool has_long_help(const CommandSpec& cmd) {
  return std::any_of(cmd.args.begin(), cmd.args.end(), [](const ArgSpec& a) { return !a.long_help.empty(); });
}

}  // namespace

// Positionals appear in declaration order, each through arg_display, while options are summarised
// as [OPTIONS]. For path {"add"} with one required NAME positional this gives "jov add [OPTIONS]
// <NAME>".
std::string usage_line(const CommandSpec& cmd, const std::vector<std::string>& path) {
  std::string out = "jov";
  for (const auto& p : path) out += " " + p;
  out += " [OPTIONS]";
  for (const auto& a : cmd.args)
    if (a.form == ArgForm::Positional) out += " " + arg_display(a);
  if (!cmd.subcommands.empty()) out += " <COMMAND>";
  return out;
}

std::vector<const CommandSpec*> listed_subcommands(const CommandSpec& cmd) {
  // stable_sort keeps the registry order among subcommands of equal display_rank.
  std::vector<const CommandSpec*> subs(cmd.subcommands.begin(), cmd.subcommands.end());
  std::stable_sort(subs.begin(), subs.end(),
                   [](const CommandSpec* a, const CommandSpec* b) { return a->display_rank < b->display_rank; });
  return subs;
}

namespace {

struct HelpRow {
  std::string left;  // unstyled
  std::string left_styled;
  std::string text;
};

void append_rows(std::string& out, const std::vector<HelpRow>& rows, size_t left_width) {
  // The text column follows a two-space indent, the widest left cell and a two-space gap. A left
  // width of 20 puts it at column 24, leaving 76 columns for text. Once that would fall to 20
  // columns or fewer, text wraps at 20 and the line runs past the page width.
  const size_t column = 2 + left_width + 2;
  const size_t text_width = kHelpWidth > column + 20 ? kHelpWidth - column : 20;
  for (const auto& row : rows) {
    std::string line = "  " + row.left_styled;
    // Rows without text get no padding, so no trailing spaces are written.
    if (row.text.empty()) {
      out += line + "\n";
      continue;
    }
    // Padding is measured on the unstyled left text because the styled copy carries escape codes
    // that occupy no columns.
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

}  // namespace

std::string render_command_help(const CommandSpec& cmd, const std::vector<std::string>& path, bool long_form,
                                 const HelpStyle& style) {
  // Identity against the registry's root decides the root-only --version row and the command
  // overview.
  const bool is_root = &cmd == &root_command();
  std::string out;
  out += cmd.about;
  out += "\n\n";
  out += style.usage_label("Usage:") + " " + style.literal(usage_line(cmd, path)) + "\n";

  if (!cmd.subcommands.empty()) {
    std::vector<HelpRow> rows;
    // Starts at the width of the "help" row appended below, so that row fits the column too.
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
    // long_form picks long_help when the argument has one; otherwise both forms show the short
    // help.
    std::string text(long_form && !a.long_help.empty() ? a.long_help : a.help);
    // Default and possible-value notes get a leading space only when text precedes them, and each
    // is made unbreakable so wrapping moves it to a new line whole.
    if (!a.default_value.empty())
      text += (text.empty() ? "" : " ") + unbreakable(fmt::format("[default: {}]", a.default_value));
    if (!a.possible_values.empty())
      text += (text.empty() ? "" : " ") +
              unbreakable(fmt::format("[possible values: {}]", join_values(a.possible_values, style)));
    if (a.form == ArgForm::Positional) {
      std::string left = arg_display(a);
      arguments.push_back({left, style.placeholder(left), text});
    } else {
      // Long options are indented four columns so their dashes line up with "--verbose" in the
      // "-v, --verbose" row.
      std::string left = fmt::format("    --{}", a.long_name);
      std::string styled = "    " + style.literal(fmt::format("--{}", a.long_name));
      if (a.form != ArgForm::Flag) {
        left += fmt::format(" <{}>", a.value_name);
        styled += " " + style.placeholder(fmt::format("<{}>", a.value_name));
      }
      options.push_back({left, styled, text});
    }
  }
  options.push_back({"-v, --verbose", style.literal("-v") + ", " + style.literal("--verbose"), std::string(kVerboseHelp)});
  std::string help_text = "Print help";
  if (has_long_help(cmd)) help_text = long_form ? "Print help (see a summary with '-h')" : "Print help (see more with '--help')";
  options.push_back({"-h, --help", style.literal("-h") + ", " + style.literal("--help"), help_text});
  if (is_root) options.push_back({"-V, --version", style.literal("-V") + ", " + style.literal("--version"), "Print version"});

  // Arguments and Options share one left width so both tables start their text in the same column.
  size_t width = 0;
  for (const auto& r : arguments) width = std::max(width, display_width(r.left));
  for (const auto& r : options) width = std::max(width, display_width(r.left));
  if (!arguments.empty()) {
    out += "\n" + style.heading("Arguments:") + "\n";
    append_rows(out, arguments, width);
  }
  // Options is printed at every level because it always holds the built-in verbose and help rows.
  out += "\n" + style.heading("Options:") + "\n";
  append_rows(out, options, width);

  if (is_root) {
    out += "\n";
    out += kCommandOverview;
  }
  return out;
}

// Built by hand because `help` is not a registry command; parent_path is the level at which the
// help word was read.
std::string render_help_command_help(const std::vector<std::string>& parent_path, const HelpStyle& style) {
  std::string usage = "jov";
  for (const auto& p : parent_path) usage += " " + p;
  usage += " help [COMMAND]...";
  std::string out = std::string(kHelpCommandAbout) + "\n\n";
  out += style.usage_label("Usage:") + " " + style.literal(usage) + "\n\n";
  out += style.heading("Arguments:") + "\n";
  out += "  " + style.placeholder("[COMMAND]...") + "  Print help for the subcommand(s)\n";
  return out;
}


// Linear search by exact name, returning nullptr when nothing matches.
const CommandSpec* find_subcommand(const CommandSpec& cmd, std::string_view name) {
  for (const CommandSpec* s : cmd.subcommands)
    if (s->name == name) return s;
  return nullptr;
}

// Walks the path from the root one name at a time; any unknown name makes the result an empty
// string rather than a partial help, and an empty path renders the root.
std::string render_help(const std::vector<std::string>& path, bool long_form, bool colour) {
  const CommandSpec* cmd = &root_command();
  for (const auto& name : path) {
    cmd = find_subcommand(*cmd, name);
    if (!cmd) return {};
  }
  return render_command_help(*cmd, path, long_form, HelpStyle{colour});
}

}  // namespace jov::cli
