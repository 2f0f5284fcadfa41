/*
 * Builds the fake host tool entirely out of files: the constructor writes a shell script plus an
 * empty rules file, and each added reply becomes a numbered directory under replies/ with one file
 * per set field. The script reads the rules and reply files afresh on every call, so replies added
 * after construction apply to the next call without rewriting it. Calls flow back through
 * calls.log and the caller file, which calls() and caller() parse. FakeHostHome only writes files
 * below its host directory.
 */
#include "support/fake_vestrel.hpp"

#include <fstream>

#include "support/temp_env.hpp"

namespace jov::test {

namespace {

// Single-quoted for the shell.
std::string sh_quote(const std::string& text) {
  // Each embedded quote becomes '\'' (close, escaped quote, reopen), so it's turns into 'it'\''s'
  // and the directory path can hold any character.
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

}  // namespace

FakeVestrel::FakeVestrel(fs::path dir) : dir_(std::move(dir)), binary_(dir_ / "vestrel") {
  fs::create_directories(dir_ / "replies");
  // The script reads this file on every call, so it is created empty up front, before any rule
  // exists.
  spill(dir_ / "rules", "");
  // Arguments are logged separated by the unit separator (\037), one call per line. The rule file maps
  // "<operation> <reference>" (or "*") to a reply directory, after a tab; the last matching line wins.
  std::string script = "#!/bin/sh\nd=" + sh_quote(dir_.string()) + R"SH(
echo "$PPID" > "$d/caller.tmp" && mv "$d/caller.tmp" "$d/caller"
{ for a in "$@"; do printf '%s\037' "$a"; done; printf '\n'; } >> "$d/calls.log"
key="$2 $3"
tab="$(printf '\t')"
rule=""
fallback=""
while IFS= read -r line; do
  k="${line%"$tab"*}"
  v="${line##*"$tab"}"
  if [ "$k" = "$key" ]; then rule="$v"; fi
  if [ "$k" = "*" ]; then fallback="$v"; fi
done < "$d/rules"
[ -z "$rule" ] && rule="$fallback"
[ -z "$rule" ] && exit 0
r="$d/replies/$rule"
if [ -f "$r/sleep" ]; then sleep "$(cat "$r/sleep")"; fi
apply() {
  if [ -f "$r/removes" ]; then
    while IFS= read -r p; do rm -rf "$HOME/$p"; done < "$r/removes"
  fi
  if [ -d "$r/files" ]; then mkdir -p "$HOME" && cp -R "$r/files/." "$HOME/"; fi
}
if [ -f "$r/late" ]; then
  if [ -f "$r/late_until" ]; then
    ( : > "$d/late-started"; i=0; n=$(( $(cat "$r/late") * 20 ))
      while [ ! -e "$(cat "$r/late_until")" ] && [ $i -lt $n ]; do i=$((i+1)); sleep 0.05; done; apply ) &
  else
    ( : > "$d/late-started"; sleep "$(cat "$r/late")"; apply ) &
  fi
  wait
else
  apply
fi
if [ -f "$r/then" ]; then . "$r/then"; fi
cat "$r/out"
cat "$r/err" >&2
if [ -f "$r/signal" ]; then kill -"$(cat "$r/signal")" $$; fi
exit "$(cat "$r/status")"
)SH";
  // The script must be executable for jov to run it directly.
  spill(binary_, script);
  fs::permissions(binary_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

void FakeVestrel::add_rule(std::string key, Reply reply) {
  // Ids count up from 1 per instance, so every reply gets its own directory, even for a repeated
  // key.
  std::string id = std::to_string(++replies_);
  fs::path r = dir_ / "replies" / id;
  fs::create_directories(r);
  spill(r / "status", std::to_string(reply.status));
  spill(r / "out", reply.out);
  spill(r / "err", reply.err);
  if (reply.signal) spill(r / "signal", std::to_string(*reply.signal));
  // Zero or empty fields write no file, and the script only tests whether each file exists, so
  // zero means off.
  if (reply.sleep_seconds != 0) spill(r / "sleep", std::to_string(reply.sleep_seconds));
  if (reply.late_seconds != 0) spill(r / "late", std::to_string(reply.late_seconds));
  if (!reply.then.empty()) spill(r / "then", reply.then);
  if (!reply.late_until.empty()) spill(r / "late_until", reply.late_until);
  // The script copies everything under files/ onto $HOME with cp -R, keeping the relative paths.
  for (const auto& [rel, content] : reply.writes) spill(r / "files" / rel, content);
  if (!reply.removes.empty()) {
    std::string list;
    // One path per line, as the script reads this file line by line.
    for (const auto& p : reply.removes) list += p + "\n";
    spill(r / "removes", list);
  }
  // Rules are only appended; since the script keeps the last matching line, a later reply for the
  // same key overrides an earlier one.
  std::ofstream(dir_ / "rules", std::ios::app) << key << '\t' << id << '\n';
}

void FakeVestrel::on(std::string_view operation, std::string_view reference, Reply reply) {
  add_rule(std::string(operation) + " " + std::string(reference), std::move(reply));
}

void FakeVestrel::on_any(Reply reply) { add_rule("*", std::move(reply)); }

std::vector<std::vector<std::string>> FakeVestrel::calls() const {
  std::vector<std::vector<std::string>> out;
  std::string log = slurp(dir_ / "calls.log");
  std::vector<std::string> call;
  std::string arg;
  // Each argument ends with \037, and a newline ends a call only right after a separator, so
  // newlines inside an argument stay in it: a\037b\nc\037\n gives one call with the arguments a
  // and b\nc.
  for (char c : log) {
    if (c == '\037') {
      call.push_back(std::move(arg));
      arg.clear();
    } else if (c == '\n' && arg.empty()) {
      out.push_back(std::move(call));
      call.clear();
    } else {
      arg += c;
    }
  }
  return out;
}

bool FakeVestrel::late_child_started() const { return fs::exists(dir_ / "late-started"); }

std::optional<pid_t> FakeVestrel::caller() const {
  // The script writes caller.tmp and then renames it, so this never reads a half-written pid.
  const std::optional<std::string> line = wait_for_line(dir_ / "caller", std::chrono::milliseconds(0));
  if (!line) return std::nullopt;
  return static_cast<pid_t>(std::stol(*line));
}

void FakeHostHome::write_index(std::string_view json) const { spill(index_path(), json); }
void FakeHostHome::write_config(std::string_view json) const { spill(host_ / "config.json", json); }

fs::path FakeHostHome::add_marker(std::string_view name) const {
  return spill(host_ / "plugins" / (std::string(name) + ".installed"), "");
}

fs::path FakeHostHome::add_plugin_dir(std::string_view registry, std::string_view name,
                                      std::optional<std::string_view> plugin_json) const {
  fs::path dir = host_ / "installed-plugins" / std::string(registry) / std::string(name);
  fs::create_directories(dir);
  // Without plugin_json the directory is left empty.
  if (plugin_json) spill(dir / "plugin.json", *plugin_json);
  return dir;
}

fs::path FakeHostHome::write(const fs::path& relative, std::string_view content) const {
  return spill(host_ / relative, content);
}

}  // namespace jov::test
