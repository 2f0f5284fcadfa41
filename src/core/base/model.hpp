// The shared vocabulary of jov: asset kinds, scopes, group lists and the in-memory forms of the manifest,
// the lockfile, the claims file and the settings. Plain value types; the readers and writers live elsewhere.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "core/base/time.hpp"

namespace jov::core {

class StagingDir;

// ---------------------------------------------------------------------------------------------------------------
// Insertion-ordered map keyed by text. Iteration follows insertion order; lookups go through a hash index of the
// keys, so building a map of n keys costs O(n) (a lock record's file views hold one key per file). Keys must not
// be changed through an iterator.
template <class V>
class OrderedMap {
 public:
  using value_type = std::pair<std::string, V>;
  using iterator = typename std::vector<value_type>::iterator;
  using const_iterator = typename std::vector<value_type>::const_iterator;

  iterator begin() { return items_.begin(); }
  iterator end() { return items_.end(); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }
  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  void reserve(size_t n) {
    items_.reserve(n);
    index_.reserve(n);
  }

  iterator find(std::string_view key) {
    auto at = index_.find(key);
    return at == index_.end() ? items_.end() : items_.begin() + static_cast<std::ptrdiff_t>(at->second);
  }
  const_iterator find(std::string_view key) const {
    auto at = index_.find(key);
    return at == index_.end() ? items_.end() : items_.begin() + static_cast<std::ptrdiff_t>(at->second);
  }
  bool contains(std::string_view key) const { return index_.contains(key); }
  V* get(std::string_view key) {
    auto it = find(key);
    return it == end() ? nullptr : &it->second;
  }
  const V* get(std::string_view key) const {
    auto it = find(key);
    return it == end() ? nullptr : &it->second;
  }
  // Replaces the value in place when the key exists (keeping its position), else appends.
  V& insert_or_assign(std::string key, V value) {
    if (auto* v = get(key)) {
      *v = std::move(value);
      return *v;
    }
    index_.emplace(key, items_.size());
    items_.emplace_back(std::move(key), std::move(value));
    return items_.back().second;
  }
  // Removes the key, keeping the order of the others. Returns the removed value.
  std::optional<V> erase(std::string_view key) {
    auto at = index_.find(key);
    if (at == index_.end()) return std::nullopt;
    size_t pos = at->second;
    index_.erase(at);
    V v = std::move(items_[pos].second);
    items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(pos));
    for (size_t i = pos; i < items_.size(); ++i) index_[items_[i].first] = i;
    return v;
  }
  void clear() {
    items_.clear();
    index_.clear();
  }

  friend bool operator==(const OrderedMap& a, const OrderedMap& b) { return a.items_ == b.items_; }

 private:
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
  };
  std::vector<value_type> items_;
  std::unordered_map<std::string, size_t, KeyHash, std::equal_to<>> index_;  // key -> position in items_
};

// ---------------------------------------------------------------------------------------------------------------
// Kinds and scopes

enum class AssetKind : uint8_t { Plugin, Skill, Agent, Mcp, Hook, Workflow, Instruction };
inline constexpr std::array<AssetKind, 7> kAllKinds = {AssetKind::Plugin,   AssetKind::Skill, AssetKind::Agent,
                                                       AssetKind::Mcp,      AssetKind::Hook,  AssetKind::Workflow,
                                                       AssetKind::Instruction};

// "plugin", "skill", ...: the text form, the lockfile list name and the stored value of a kind field.
std::string_view fmt_asset_kind(AssetKind kind);
// "plugins", "skills", ...: the manifest table key.
std::string_view manifest_table_key(AssetKind kind);
// The install directory name: the plural, except "mcp".
std::string_view kind_install_dir_name(AssetKind kind);
std::optional<AssetKind> asset_kind_from_str(std::string_view text);

enum class Scope : uint8_t { Local, Global };
std::string_view fmt_scope(Scope scope);
// Trimmed, ASCII-lower-cased "local" or "global"; anything else gives "unsupported scope `{}`".
std::expected<Scope, std::string> parse_scope(std::string_view text);

// ---------------------------------------------------------------------------------------------------------------
// Group lists

using GroupList = std::vector<std::string>;
GroupList default_groups();
GroupList normalize_groups(GroupList names);
GroupList groups_from_name(std::string_view name);
GroupList groups_without_default(const GroupList& groups);
bool string_list_contains(const std::vector<std::string>& list, std::string_view text);
bool is_single_group(const GroupList& groups, std::string_view text);

// ---------------------------------------------------------------------------------------------------------------
// Word enumerations

enum class GitSourceKind : uint8_t { Blob, Tree };
enum class WorkflowEngine : uint8_t { Vestrel, Claude, Codex };
enum class UpdatePolicy : uint8_t { Locked, Latest, Tagged };
enum class LicensePolicy : uint8_t { AllowAll, WarnCopyleft, DenyCopyleft, AllowList };
enum class AssetOwnership : uint8_t { Upstream, Generated, User };
enum class SubAssetOwnership : uint8_t { Parent, Standalone };

// ---------------------------------------------------------------------------------------------------------------
// Values shared by the manifest and the lockfile

struct EnvValue {
  enum class Type : uint8_t { Literal, FromEnv };
  Type type = Type::Literal;
  std::string text;  // the literal text, or the variable's name
  friend bool operator==(const EnvValue&, const EnvValue&) = default;
};
struct EnvSpec {
  std::string key;
  EnvValue value;
  friend bool operator==(const EnvSpec&, const EnvSpec&) = default;
};

struct McpHttp { std::string url; friend bool operator==(const McpHttp&, const McpHttp&) = default; };
struct McpSse { std::string url; friend bool operator==(const McpSse&, const McpSse&) = default; };
struct McpNpx {
  std::string package; std::optional<std::string> entrypoint; std::vector<std::string> args;
  friend bool operator==(const McpNpx&, const McpNpx&) = default;
};
struct McpUvx {
  std::string package; std::optional<std::string> entrypoint; std::vector<std::string> args;
  friend bool operator==(const McpUvx&, const McpUvx&) = default;
};
struct McpDocker {
  std::string image; std::vector<std::string> args;
  friend bool operator==(const McpDocker&, const McpDocker&) = default;
};
struct McpBinary {
  std::string url; std::string bin; std::vector<std::string> args;
  friend bool operator==(const McpBinary&, const McpBinary&) = default;
};
struct McpPath {
  std::string path; std::vector<std::string> args;
  friend bool operator==(const McpPath&, const McpPath&) = default;
};
struct McpScript {
  std::string command; std::vector<std::string> args;
  friend bool operator==(const McpScript&, const McpScript&) = default;
};
// Tag order: http, sse, npx, uvx, docker, binary, path, script.
using McpTransport = std::variant<McpHttp, McpSse, McpNpx, McpUvx, McpDocker, McpBinary, McpPath, McpScript>;
std::string_view mcp_transport_tag(const McpTransport& transport);

struct SubAsset {
  std::string name;
  AssetKind kind = AssetKind::Skill;
  std::filesystem::path path;
  SubAssetOwnership ownership = SubAssetOwnership::Parent;
  friend bool operator==(const SubAsset&, const SubAsset&) = default;
};

struct LicenseInfo {
  std::string spdx;  // SPDX identifier or expression
  std::optional<std::string> url;
  bool verified = false;
  friend bool operator==(const LicenseInfo&, const LicenseInfo&) = default;
};

struct GitSource {
  std::string owner;
  std::string repo;
  std::string ref;
  std::filesystem::path path;
  GitSourceKind mode = GitSourceKind::Tree;
  friend bool operator==(const GitSource&, const GitSource&) = default;
};

// Where the bytes of a file are on disk, and what they were when they were read or fetched: a local source's file,
// streamed from there when it is installed, or a fetched file staged as it arrived (`staging` set: jov's own file in
// its staging directory, moved into place when it is installed). Neither is ever held in memory.
struct LocalFileOrigin {
  std::filesystem::path path;
  uint64_t size = 0;
  std::array<unsigned char, 32> sha256{};
  std::shared_ptr<StagingDir> staging;  // keeps the staging directory while the file is named here
  friend bool operator==(const LocalFileOrigin&, const LocalFileOrigin&) = default;
};

// One file of an asset: its path (relative to the source directory when read or fetched, relative to the kind's
// install directory once mapped for installation) and where its bytes are: on disk (`local` set, `contents` empty)
// for a local source's file and a fetched one, or held in `contents`.
struct AssetFile {
  std::string path;
  std::string contents;
  std::optional<LocalFileOrigin> local;
  friend bool operator==(const AssetFile&, const AssetFile&) = default;
};

// ---------------------------------------------------------------------------------------------------------------
// The manifest (jov.toml)

struct ManifestEntry {
  std::optional<std::string> url;
  std::optional<std::string> rev;
  std::optional<std::string> path;
  GroupList groups = default_groups();
  Scope scope = Scope::Local;
  std::vector<std::string> args;
  std::vector<EnvSpec> env;
  std::optional<WorkflowEngine> engine;
  std::optional<McpTransport> transport;
  friend bool operator==(const ManifestEntry&, const ManifestEntry&) = default;
};

using EntryTable = OrderedMap<ManifestEntry>;

// Seven tables, one per kind, indexed by AssetKind.
struct KindTables {
  std::array<EntryTable, 7> tables;
  EntryTable& of(AssetKind k) { return tables[static_cast<size_t>(k)]; }
  const EntryTable& of(AssetKind k) const { return tables[static_cast<size_t>(k)]; }
  friend bool operator==(const KindTables&, const KindTables&) = default;
};

struct ManifestGroup {
  std::optional<std::string> description;
  KindTables entries;
  friend bool operator==(const ManifestGroup&, const ManifestGroup&) = default;
};

struct PackageMetadata {
  std::string name;
  std::optional<std::string> description;
  std::string version;
  std::optional<std::string> license;
  std::optional<std::vector<std::string>> authors;
  std::optional<std::string> repository;
  std::optional<std::string> created;
  friend bool operator==(const PackageMetadata&, const PackageMetadata&) = default;
};

struct PartialSettings {
  std::optional<Scope> default_scope;
  std::optional<UpdatePolicy> update_policy;
  std::optional<LicensePolicy> license_policy;
  std::optional<std::vector<std::string>> allowed_licenses;
  std::optional<std::string> cache_dir;
  std::optional<uint64_t> network_timeout;
  std::optional<std::vector<std::string>> auto_groups;
  std::optional<bool> verify_on_sync;
  std::optional<bool> auto_compile_workflows;
  friend bool operator==(const PartialSettings&, const PartialSettings&) = default;
};

// Where a source rule came from. Only rules from the user's own configuration may attach a token.
enum class RuleOrigin : uint8_t { Project, User };

struct SourceRule {
  std::string url;
  std::optional<std::string> token_env;
  std::optional<std::string> replace;
  RuleOrigin origin = RuleOrigin::Project;  // not stored in any file
  friend bool operator==(const SourceRule& a, const SourceRule& b) {
    return a.url == b.url && a.token_env == b.token_env && a.replace == b.replace;
  }
};
using SourceRules = OrderedMap<SourceRule>;

struct Manifest {
  std::optional<PackageMetadata> package;
  PartialSettings settings;
  SourceRules sources;
  KindTables entries;
  OrderedMap<ManifestGroup> groups;
  EntryTable& table(AssetKind k) { return entries.of(k); }
  const EntryTable& table(AssetKind k) const { return entries.of(k); }
  friend bool operator==(const Manifest&, const Manifest&) = default;
};

struct Settings {
  Scope default_scope = Scope::Local;
  UpdatePolicy update_policy = UpdatePolicy::Locked;
  LicensePolicy license_policy = LicensePolicy::WarnCopyleft;
  std::vector<std::string> allowed_licenses;
  std::filesystem::path cache_dir;
  uint64_t network_timeout = 30;
  std::vector<std::string> auto_groups = {"default"};
  bool verify_on_sync = false;
  bool auto_compile_workflows = false;
  friend bool operator==(const Settings&, const Settings&) = default;
};

struct UserConfig {
  PartialSettings settings;
  SourceRules sources;
  friend bool operator==(const UserConfig&, const UserConfig&) = default;
};

// ---------------------------------------------------------------------------------------------------------------
// The lockfile (jov.lock) and the claims file (~/.vestrel/jov.lock)

struct LockfileFileEntry {
  std::filesystem::path path;
  std::optional<std::string> sha256;  // hex digest without the "sha256:" prefix
  bool executable = false;
  friend bool operator==(const LockfileFileEntry&, const LockfileFileEntry&) = default;
};

struct LockedPluginInfo {
  std::optional<std::string> registry;
  std::optional<std::string> version;
  std::optional<std::string> source_url;
  std::optional<std::string> json_hash;
  friend bool operator==(const LockedPluginInfo&, const LockedPluginInfo&) = default;
};

struct LockfileRecord {
  std::string name;
  AssetKind kind = AssetKind::Plugin;
  ManifestEntry entry;
  std::string rev;
  UtcTime resolved;
  std::string hash;
  Scope scope = Scope::Local;
  AssetOwnership ownership = AssetOwnership::Upstream;
  std::vector<LockfileFileEntry> files;
  std::vector<std::filesystem::path> executable;                 // view derived from files
  OrderedMap<std::string> file_hashes;                           // view derived from files
  std::optional<GitSource> git;
  std::vector<SubAsset> sub_assets;
  std::optional<LicenseInfo> license;
  std::optional<std::filesystem::path> bin_path;
  std::optional<std::filesystem::path> compiled_path;
  std::optional<LockedPluginInfo> plugin;
  friend bool operator==(const LockfileRecord&, const LockfileRecord&) = default;
};

struct LockfileDocument {
  uint8_t version = 1;
  UtcTime generated;
  std::array<std::vector<LockfileRecord>, 7> lists;  // indexed by AssetKind
  std::vector<LockfileRecord>& of(AssetKind k) { return lists[static_cast<size_t>(k)]; }
  const std::vector<LockfileRecord>& of(AssetKind k) const { return lists[static_cast<size_t>(k)]; }
  friend bool operator==(const LockfileDocument&, const LockfileDocument&) = default;
};

struct GlobalClaimRecord {
  std::string claimed_by;
  LockfileRecord record;
  friend bool operator==(const GlobalClaimRecord&, const GlobalClaimRecord&) = default;
};

struct GlobalLockfileDocument {
  uint8_t version = 1;
  UtcTime generated;
  std::vector<GlobalClaimRecord> claims;
  friend bool operator==(const GlobalLockfileDocument&, const GlobalLockfileDocument&) = default;
};

LockfileDocument new_lockfile_document();
inline LockfileDocument lockfile_document_default() { return new_lockfile_document(); }
GlobalLockfileDocument global_lockfile_document_default();

// Every record of the document, the seven lists chained in kind order.
std::vector<const LockfileRecord*> lockfile_records(const LockfileDocument& doc);

}  // namespace jov::core
