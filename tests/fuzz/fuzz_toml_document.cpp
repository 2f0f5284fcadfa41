// Fuzzes the TOML document path: parsing, the record engine with the stored forms on the document and buffered
// paths, the error frame, and the writer (a document written from a parsed tree must parse back to the same tree).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/project/claims.hpp"
#include "core/formats/forms.hpp"
#include "core/project/lock_forms.hpp"
#include "core/project/lockfile.hpp"
#include "core/formats/toml_read.hpp"
#include "core/formats/toml_write.hpp"

using namespace jov::core;

namespace {

// A record that reaches every stored form.
struct Rec {
  std::string name;
  std::optional<UtcTime> resolved;
  std::string hash;
  Scope scope = Scope::Local;
  GroupList groups = default_groups();
  std::vector<StoredFileRecord> files;
  std::vector<std::string> executable;
  OrderedMap<std::string> file_hashes;
  std::optional<GitSourceKind> git_mode;
  std::vector<SubAsset> sub_asset;
  std::optional<LicenseInfo> license;
  std::optional<StoredTransport> transport;
  std::vector<EnvSpec> env;
  std::vector<std::string> args;
  std::optional<WorkflowEngine> engine;
  uint64_t count = 0;
};

// Built once on first call, so every reader that takes rec_record() gets the same table. Fields
// given no Need argument use toml_field's default.
const TomlRecord<Rec>& rec_record() {
  static const TomlRecord<Rec> rec{
      "Rec",
      {toml_field("name", &Rec::name, read_toml_string),
       toml_optional_field("resolved", &Rec::resolved, read_toml_time, Need::OptionalDefault, {"date"}),
       toml_field("hash", &Rec::hash, read_toml_string),
       toml_field("scope", &Rec::scope, read_toml_word<Scope>),
       toml_field("groups", &Rec::groups, read_groups_field, Need::Default, {"group"}),
       toml_field("files", &Rec::files, read_file_records, Need::Default),
       toml_field("executable", &Rec::executable, read_toml_path_list, Need::Default),
       toml_field("file_hashes", &Rec::file_hashes, read_file_hashes, Need::Default),
       toml_optional_field("git_mode", &Rec::git_mode, read_toml_word<GitSourceKind>, Need::OptionalDefault),
       toml_field("sub_asset", &Rec::sub_asset, read_sub_assets, Need::Default),
       toml_optional_field("license", &Rec::license, read_license_info, Need::OptionalDefault),
       toml_optional_field("transport", &Rec::transport, read_stored_transport),
       toml_field("env", &Rec::env, read_env_specs, Need::Default),
       toml_field("args", &Rec::args, read_toml_string_list, Need::Default),
       toml_optional_field("engine", &Rec::engine, read_toml_word<WorkflowEngine>),
       toml_field("count", &Rec::count, read_toml_u64, Need::Default)}};
  return rec;
}

struct Claim {
  std::string claimed_by;
  AssetKind kind = AssetKind::Plugin;
  Rec rec;
};

// Claim's own table reads only claimed_by and kind. The callback receives rest and reads the whole
// Rec from it, so each stored form is also reached on the buffered path.
const TomlRecord<Claim>& claim_record() {
  static const TomlRecord<Claim> rec{
      "Claim",
      {toml_field("claimed_by", &Claim::claimed_by, read_toml_path_text),
       toml_field("kind", &Claim::kind, read_toml_word<AssetKind>)},
      false,
      [](const TomlValue& rest, Claim& out) -> TomlRead<void> {
        auto r = read_toml_record(rec_record(), rest, TomlPath::Buffered);
        // An error from the nested read becomes the Claim's error unchanged.
        if (!r) return std::unexpected(std::move(r.error()));
        out.rec = std::move(*r);
        // An empty TomlRead<void> is success.
        return {};
      }};
  return rec;
}

// version uses Need::Required, so a document without it fails to read; plugin and claim are lists
// of records.
struct Doc {
  std::optional<uint8_t> version;
  std::optional<UtcTime> generated;
  std::vector<Rec> plugin;
  std::vector<Claim> claim;
};

const TomlRecord<Doc>& doc_record() {
  static const TomlRecord<Doc> rec{
      "Doc",
      {toml_optional_field("version", &Doc::version, read_toml_u8, Need::Required),
       toml_optional_field("generated", &Doc::generated, read_toml_time),
       toml_field("plugin", &Doc::plugin, toml_list_reader<Rec>(toml_record_reader(rec_record())), Need::Default),
       toml_field("claim", &Doc::claim, toml_list_reader<Claim>(toml_record_reader(claim_record())),
                  Need::Default)}};
  return rec;
}

// Searches arrays and tables recursively. The write round trip skips trees with a date-time
// because to_out has no date-time case: its default branch would turn one into a table.
bool has_date_time(const TomlValue& v) {
  switch (v.kind()) {
    case TomlValue::Kind::DateTime: return true;
    case TomlValue::Kind::Array:
      for (const auto& i : v.items())
        if (has_date_time(i)) return true;
      return false;
    case TomlValue::Kind::Table:
      for (const auto& e : v.entries())
        if (has_date_time(e.value)) return true;
      return false;
    default: return false;
  }
}

// Copies a parsed tree into the writer's form recursively, keeping array order and the order in
// which table entries are set.
TomlOut to_out(const TomlValue& v) {
  switch (v.kind()) {
    case TomlValue::Kind::String: return TomlOut::string(v.text());
    case TomlValue::Kind::Integer: return TomlOut::integer(v.integer_value());
    case TomlValue::Kind::Float: return TomlOut::floating(v.float_value());
    case TomlValue::Kind::Boolean: return TomlOut::boolean(v.bool_value());
    case TomlValue::Kind::Array: {
      TomlOut a = TomlOut::array();
      for (const auto& i : v.items()) a.push(to_out(i));
      return a;
    }
    default: {
      TomlOut t = TomlOut::table();
      for (const auto& e : v.entries()) t.set(e.key, to_out(e.value));
      return t;
    }
  }
}

// Structural equality of two trees. Floats count as equal when both are NaN, since NaN != NaN.
// Tables must have the same keys in the same order, because the comparison goes by position.
bool same(const TomlValue& a, const TomlValue& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case TomlValue::Kind::String: return a.text() == b.text();
    case TomlValue::Kind::Integer: return a.integer_value() == b.integer_value();
    case TomlValue::Kind::Float:
      return (std::isnan(a.float_value()) && std::isnan(b.float_value())) || a.float_value() == b.float_value();
    case TomlValue::Kind::Boolean: return a.bool_value() == b.bool_value();
    case TomlValue::Kind::Array:
      if (a.items().size() != b.items().size()) return false;
      for (size_t i = 0; i < a.items().size(); ++i)
        if (!same(a.items()[i], b.items()[i])) return false;
      return true;
    case TomlValue::Kind::Table:
      if (a.entries().size() != b.entries().size()) return false;
      for (size_t i = 0; i < a.entries().size(); ++i)
        if (a.entries()[i].key != b.entries()[i].key || !same(a.entries()[i].value, b.entries()[i].value))
          return false;
      return true;
    // Kinds not listed above, such as date-times, are compared by their text.
    default: return a.text() == b.text();
  }
}

// jov.lock and the claims file: whatever reads must write, and what is written must read back and be written again
// byte for byte, with records equal to the ones it was written from.
void check_lock_documents(std::string_view text) {
  // Any text that parses as a lockfile must render or fail to render. A rendering must parse again
  // and render to the identical bytes. A third parse must give records equal to the second, one
  // kind at a time.
  if (auto stored = parse_lockfile_document(text)) {
    LockfileDocument doc = read_lockfile_document(std::move(*stored));
    auto first = render_lockfile(doc);
    // If the first rendering fails, nothing further is checked for this input.
    if (first) {
      auto again = parse_lockfile_document(*first);
      if (!again) __builtin_trap();
      LockfileDocument back = read_lockfile_document(std::move(*again));
      auto second = render_lockfile(back);
      if (!second || *second != *first) __builtin_trap();
      auto third = parse_lockfile_document(*second);
      if (!third) __builtin_trap();
      LockfileDocument back2 = read_lockfile_document(std::move(*third));
      for (AssetKind k : kAllKinds) {
        if (back.of(k).size() != back2.of(k).size()) __builtin_trap();
        for (size_t i = 0; i < back.of(k).size(); ++i)
          if (!lock_records_equal(back.of(k)[i], back2.of(k)[i])) __builtin_trap();
      }
      (void)check_scope_conflicts(back);
    }
  } else {
    (void)stored.error().text();
  }
  // The same round trip for the global lockfile, with claim lists compared on the third read.
  if (auto stored = parse_global_lockfile_document(text)) {
    GlobalLockfileDocument doc = read_global_lockfile_document(std::move(*stored));
    auto first = render_global_lockfile(doc);
    if (first) {
      auto again = parse_global_lockfile_document(*first);
      if (!again) __builtin_trap();
      GlobalLockfileDocument back = read_global_lockfile_document(std::move(*again));
      auto second = render_global_lockfile(back);
      if (!second || *second != *first) __builtin_trap();
      auto third = parse_global_lockfile_document(*second);
      if (!third) __builtin_trap();
      if (!claim_lists_equal(back.claims, read_global_lockfile_document(std::move(*third)).claims)) __builtin_trap();
    }
  } else {
    (void)stored.error().text();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // The lockfile checks run on every input, independently of whether the generic reads below
  // succeed.
  check_lock_documents(text);

  // The typed read through Doc: an error only has its text formatted, which exercises the error
  // frame.
  auto doc = read_toml_document<Doc>(text, toml_record_reader(doc_record()));
  if (!doc) (void)doc.error().text();

  auto tree = parse_toml_value(text);
  if (!tree) {
    (void)tree.error().text();
    // With no tree there is nothing to write back.
    return 0;
  }
  if (!has_date_time(*tree)) {
    auto written = write_toml_document(to_out(*tree));
    // A tree the writer refuses is not an error; only a written document must parse back to a tree
    // the same as this one.
    if (written) {
      auto back = parse_toml_value(*written);
      if (!back || !same(*tree, *back)) __builtin_trap();
    }
  }
  return 0;
}
