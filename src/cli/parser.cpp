/*
 * Turns the argument list into Matches for one leaf command, or into a ParseExit carrying help,
 * version or a usage error. A single Parser walks the list once with an index that its handlers
 * advance. A bare `--` ends option parsing, long and short options are looked up on the current
 * level, and a subcommand name moves one level down and resets the per-level state. Other words
 * fill the level's positionals in order. At the end validate_level checks conflicts and required
 * arguments of the final level, and misspelled names get a suggestion scored by name_similarity.
 */
#include "cli/parser.hpp"

#include <algorithm>
#include <cstddef>
#include <optional>

#include <fmt/format.h>

#include "cli/help.hpp"
#include "cli/registry.hpp"
#include "core/base/text.hpp"

namespace jov::cli {

namespace {

// The bar starts at 0.7 and rises with each better score, so only a candidate scoring strictly
// above 0.7 is returned, and on a tie the earliest candidate wins. Both sides are lowercased, so
// case alone never blocks a suggestion.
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
  Parser(const std::vector<std::string>& args, bool colour_out, bool colour_err)
      : args_(args), out_style_{colour_out}, err_style_{colour_err} {}

  std::variant<Matches, ParseExit> run();

 private:
  // Points into the current command's args table; its position in given_ lets validate_level name
  // the earlier argument first in a conflict.
  struct Given {
    const ArgSpec* spec;
  };

  // Always status 2 with the text for standard error; the usage line is that of the level reached
  // so far, so an error after `add` shows the usage of add.
  ParseExit usage_error(const std::string& message, const std::string& tip = {}) const {
    std::string text = err_style_.error_label("error:") + " " + message + "\n";
    if (!tip.empty()) text += "\n  " + err_style_.valid("tip:") + " " + tip + "\n";
    text += "\n" + err_style_.usage_label("Usage:") + " " + err_style_.literal(usage_line(*cmd_, path_)) + "\n";
    text += "\nFor more information, try '" + err_style_.literal("--help") + "'.\n";
    return ParseExit{2, {}, text};
  }
  // Help asked for by flag goes to standard output with status 0; long_form selects the --help
  // text over the -h one.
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
  // An argument counts as given once it has a slot in matches_.values, which take_value creates on
  // first use, flags included.
  bool given(ArgId id) const { return matches_.values.contains(id.name); }

  const std::vector<std::string>& args_;
  HelpStyle out_style_;
  HelpStyle err_style_;
  const CommandSpec* cmd_ = &root_command();
  std::vector<std::string> path_;
  Matches matches_;
  std::vector<Given> given_;  // arguments of the current level, in command-line order
  // Index of the next positional spec to fill at this level; reset on each subcommand step.
  size_t positional_index_ = 0;
};

std::optional<ParseExit> Parser::set_verbose() {
  // -v and --verbose share this flag, so "-v --verbose" and "-vv" are both usage errors.
  if (matches_.verbose)
    return usage_error(fmt::format("the argument {} cannot be used multiple times", quoted_literal("--verbose")));
  matches_.verbose = true;
  return std::nullopt;
}

std::optional<ParseExit> Parser::take_value(const ArgSpec& spec, std::string value) {
  // Possible values are compared exactly, case included; a near miss gets a tip from
  // best_suggestion, which compares lowercased.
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
  // operator[] creates the slot, so a flag stored as an empty string still counts as given.
  auto& slot = matches_.values[std::string(spec.id.name)];
  // Only a Repeated argument may collect several values; any other form errors on its second
  // occurrence.
  if (spec.form != ArgForm::Repeated && !slot.empty())
    return usage_error(
        fmt::format("the argument {} cannot be used multiple times", quoted_literal(arg_display(spec))));
  // Recorded on the first value only, so a repeated option appears in given_ once.
  if (slot.empty()) given_.push_back({&spec});
  slot.push_back(std::move(value));
  return std::nullopt;
}

std::optional<ParseExit> Parser::take_long(size_t& i) {
  const std::string& arg = args_[i];
  // For "--name=val" the name is "name" and the attached value "val"; without '=' everything after
  // the dashes is the name.
  const size_t eq = arg.find('=');
  const std::string name = arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
  std::optional<std::string> attached;
  if (eq != std::string::npos) attached = arg.substr(eq + 1);

  auto no_value = [&](std::string_view shown) -> std::optional<ParseExit> {
    if (!attached) return std::nullopt;
    return usage_error(fmt::format("unexpected value '{}' for {} found; no more were expected",
                                   err_style_.invalid(*attached), quoted_literal(shown)));
  };

  // Built-in long options are checked before the command's table; --version counts only at the
  // root, and elsewhere falls through to the lookup and errors as unknown.
  if (name == "help") {
    if (auto e = no_value("--help")) return e;
    return help_exit(true);
  }
  if (name == "version" && cmd_ == &root_command()) {
    if (auto e = no_value("--version")) return e;
    return ParseExit{0, std::string(kVersionText) + "\n", {}};
  }
  if (name == "verbose") {
    if (auto e = no_value("--verbose")) return e;
    // The index advances here because set_verbose leaves it alone; every branch that returns no
    // exit moves i past the words it consumed.
    ++i;
    return set_verbose();
  }

  const ArgSpec* spec = nullptr;
  for (const auto& a : cmd_->args) {
    if (a.form == ArgForm::Positional) continue;
    // A hidden alias matches like the long name but is never offered as a suggestion below.
    if (a.long_name == name || (!a.hidden_alias.empty() && a.hidden_alias == name)) {
      spec = &a;
      break;
    }
  }
  if (!spec) {
    std::vector<std::string> candidates = {"verbose", "help"};
    if (cmd_ == &root_command()) candidates.push_back("version");
    for (const auto& a : cmd_->args)
      if (a.form != ArgForm::Positional) candidates.emplace_back(a.long_name);
    std::string tip;
    if (auto s = best_suggestion(name, candidates))
      tip = fmt::format("a similar argument exists: {}", quoted_literal("--" + *s));
    // The shown argument is cut at '=' so the attached value is not echoed in the error.
    std::string shown = attached ? arg.substr(0, eq) : arg;
    return usage_error(fmt::format("unexpected argument {} found", quoted_literal(shown)), tip);
  }

  if (spec->form == ArgForm::Flag) {
    if (auto e = no_value(arg_display(*spec))) return e;
    ++i;
    // Flags store an empty value; an attached value such as "--json=x" was already rejected by
    // no_value.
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

std::optional<ParseExit> Parser::take_short(size_t& i) {
  const std::string& arg = args_[i];
  // Each letter of a cluster is handled in turn, so "-vh" sets verbose and then prints the short
  // help; only h, v and, at the root, V are known, and the first other letter ends parsing with an
  // error naming just that letter.
  for (size_t k = 1; k < arg.size(); ++k) {
    const char c = arg[k];
    if (c == 'h') return help_exit(false);
    if (c == 'V' && cmd_ == &root_command()) return ParseExit{0, std::string(kVersionText) + "\n", {}};
    if (c == 'v') {
      if (auto e = set_verbose()) return e;
      continue;
    }
    return usage_error(fmt::format("unexpected argument {} found", quoted_literal(fmt::format("-{}", c))));
  }
  // The cluster is one word, so i moves by one only after every letter is accepted.
  ++i;
  return std::nullopt;
}

// Handles "help a b": each following word must be a subcommand of the level before it, and the
// last one's help is rendered in long form on standard output. A further "help" word stops the
// walk and shows the help command's own help at the path reached. Here "help" is not among the
// suggested names.
ParseExit Parser::help_subcommand(size_t first) {
  const CommandSpec* target = cmd_;
  std::vector<std::string> target_path = path_;
  for (size_t k = first; k < args_.size(); ++k) {
    const std::string& name = args_[k];
    if (name == "help") {
      return ParseExit{0, render_help_command_help(target_path, out_style_), {}};
    }
    const CommandSpec* sub = target->subcommands.empty() ? nullptr : find_subcommand(*target, name);
    if (!sub) {
      std::vector<std::string> candidates;
      for (const CommandSpec* s : target->subcommands) candidates.emplace_back(s->name);
      std::string tip;
      if (auto s = best_suggestion(name, candidates))
        tip = fmt::format("a similar subcommand exists: {}", quoted_literal(*s));
      return usage_error(fmt::format("unrecognized subcommand {}", quoted_literal(name)), tip);
    }
    target = sub;
    target_path.push_back(name);
  }
  return ParseExit{0, render_command_help(*target, target_path, true, out_style_), {}};
}

std::optional<ParseExit> Parser::validate_level() const {
  // Conflicts: members of one group, or an explicit conflict, in command-line order.
  for (size_t later = 0; later < given_.size(); ++later) {
    for (size_t earlier = 0; earlier < later; ++earlier) {
      const ArgSpec& a = *given_[earlier].spec;
      const ArgSpec& b = *given_[later].spec;
      const bool same_group = !a.group.empty() && a.group == b.group;
      const bool explicit_conflict = a.conflicts_with == b.id || b.conflicts_with == a.id;
      if (same_group || explicit_conflict)
        return usage_error(fmt::format("the argument {} cannot be used with {}", quoted_literal(arg_display(a)),
                                       quoted_literal(arg_display(b))));
    }
  }
  std::vector<std::string> missing;
  for (const auto& a : cmd_->args) {
    if (!a.required || given(a.id)) continue;
    if (a.required_unless && given(*a.required_unless)) continue;
    // Forced to the <NAME> form so a positional that would display as optional still reads as
    // required in the list.
    missing.push_back(arg_display(a, true));
  }
  if (!missing.empty()) {
    std::string message = "the following required arguments were not provided:";
    for (const auto& m : missing) message += "\n  " + err_style_.literal(m);
    return usage_error(message);
  }
  return std::nullopt;
}

std::variant<Matches, ParseExit> Parser::run() {
  // With no arguments at all the root help goes to standard error with status 2, as a usage error
  // would.
  if (args_.empty()) return ParseExit{2, {}, render_command_help(root_command(), {}, false, err_style_)};

  bool after_double_dash = false;
  size_t i = 0;
  while (i < args_.size()) {
    const std::string& arg = args_[i];
    // Only the first bare "--" is consumed; after it every word, including "--", option-like words
    // and subcommand names, is a positional value.
    if (!after_double_dash && arg == "--") {
      after_double_dash = true;
      ++i;
      continue;
    }
    if (!after_double_dash && arg.starts_with("--")) {
      if (auto e = take_long(i)) return *e;
      continue;
    }
    // A lone "-" fails the size test and is treated as a word.
    if (!after_double_dash && arg.size() > 1 && arg[0] == '-') {
      if (auto e = take_short(i)) return *e;
      continue;
    }
    if (!cmd_->subcommands.empty() && !after_double_dash) {
      // "help" is accepted wherever subcommands are, and every word after it belongs to
      // help_subcommand.
      if (arg == "help") return help_subcommand(i + 1);
      const CommandSpec* sub = find_subcommand(*cmd_, arg);
      if (!sub) {
        std::vector<std::string> candidates;
        for (const CommandSpec* s : cmd_->subcommands) candidates.emplace_back(s->name);
        candidates.emplace_back("help");
        std::string tip;
        if (auto s = best_suggestion(arg, candidates))
          tip = fmt::format("a similar subcommand exists: {}", quoted_literal(*s));
        return usage_error(fmt::format("unrecognized subcommand {}", quoted_literal(arg)), tip);
      }
      cmd_ = sub;
      path_.push_back(arg);
      // Per-level state is reset so conflicts, required checks and positional slots concern only
      // the new level; values already stored in matches_ stay.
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
    size_t seen = 0;
    for (const auto& a : cmd_->args) {
      if (a.form != ArgForm::Positional) continue;
      // seen counts positional specs only, so a positional_index_ of 1 picks the second positional
      // declared, whatever options sit between them.
      if (seen++ == positional_index_) {
        spec = &a;
        break;
      }
    }
    // A word beyond the last positional spec is an error.
    if (!spec) return usage_error(fmt::format("unexpected argument {} found", quoted_literal(arg)));
    ++positional_index_;
    if (auto e = take_value(*spec, arg)) return *e;
    ++i;
  }

  // Reaching the end on a level that still has subcommands means none was chosen; the error lists
  // them in display order plus help.
  if (!cmd_->subcommands.empty()) {
    std::string names;
    for (const auto* s : listed_subcommands(*cmd_)) names += std::string(s->name) + ", ";
    names += "help";
    std::string full = "jov";
    for (const auto& p : path_) full += " " + p;
    return usage_error(fmt::format("{} requires a subcommand but one was not provided\n  [subcommands: {}]",
                                   quoted_literal(full), names));
  }
  // Validation runs for the final level only, after every word is read.
  if (auto e = validate_level()) return *e;
  matches_.path = path_;
  matches_.spec = cmd_;
  // A returned Matches always ends on a level without subcommands, with path_ holding the names
  // that led there.
  return std::move(matches_);
}

}  // namespace

std::variant<Matches, ParseExit> parse_matches(const std::vector<std::string>& args, bool colour_out,
                                               bool colour_err) {
  return Parser(args, colour_out, colour_err).run();
}

Cli cli_from_matches(const Matches& matches) {
  // The first path element names the top-level command; .at throws std::out_of_range on an empty
  // path.
  const CommandDef* command = find_command(matches.path.at(0));
  return Cli{.verbose = matches.verbose, .command = command, .args = command->read_back(matches)};
}

std::variant<Cli, ParseExit> parse_cli(const std::vector<std::string>& args, bool colour_out, bool colour_err) {
  auto parsed = parse_matches(args, colour_out, colour_err);
  // A ParseExit passes through unchanged; only Matches are read back.
  if (auto* exit = std::get_if<ParseExit>(&parsed)) return std::move(*exit);
  return cli_from_matches(std::get<Matches>(parsed));
}

double name_similarity(std::string_view a, std::string_view b) {
  // Two empty words count as identical and one empty word as unrelated, which also keeps the
  // divisions below away from zero.
  if (a.empty() && b.empty()) return 1.0;
  if (a.empty() || b.empty()) return 0.0;
  // The match window is half the longer length minus one: 2 for lengths 6 and 7, and 0 for
  // one-character words rather than wrapping below zero.
  const size_t window = std::max(a.size(), b.size()) / 2 == 0 ? 0 : std::max(a.size(), b.size()) / 2 - 1;
  std::vector<bool> a_matched(a.size(), false), b_matched(b.size(), false);
  size_t matches = 0;
  // Each character of a pairs with the first unpaired equal character of b inside the window, and
  // each character of b is used at most once.
  for (size_t i = 0; i < a.size(); ++i) {
    const size_t lo = i > window ? i - window : 0;
    const size_t hi = std::min(b.size(), i + window + 1);
    for (size_t j = lo; j < hi; ++j) {
      if (b_matched[j] || a[i] != b[j]) continue;
      a_matched[i] = b_matched[j] = true;
      ++matches;
      break;
    }
  }
  if (matches == 0) return 0.0;
  size_t transpositions = 0;
  // Walks the matched characters of both words in order; each position where they differ counts,
  // and the formula below halves the count.
  for (size_t i = 0, j = 0; i < a.size(); ++i) {
    if (!a_matched[i]) continue;
    while (!b_matched[j]) ++j;
    if (a[i] != b[j]) ++transpositions;
    ++j;
  }
  const double m = static_cast<double>(matches);
  const double jaro = (m / a.size() + m / b.size() + (m - transpositions / 2.0) / m) / 3.0;
  size_t prefix = 0;
  while (prefix < std::min<size_t>({4, a.size(), b.size()}) && a[prefix] == b[prefix]) ++prefix;
  // The Winkler bonus adds 0.1 per shared leading character, at most 4, of the distance left to 1.
  // "verbos" against "verbose" has 6 matches and no transpositions, so jaro = (1 + 6/7 + 1) / 3 ≈
  // 0.952, and the 4-character prefix lifts it to about 0.971.
  return jaro + 0.1 * prefix * (1.0 - jaro);
}

}  // namespace jov::cli
