// The argument records of the jov subcommands, as their read-back hands them to the command flows.
#pragma once

#include <array>
#include <initializer_list>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/base/error.hpp"
#include "core/base/model.hpp"

namespace jov::cli {

using core::AssetKind;
using core::Scope;

// The protocol of a remote MCP endpoint given to `add --type`.
enum class TransportType : uint8_t { Http, Sse };

// The seven kind flags in kind order: plugin, skill, agent, mcp, hook, workflow, instruction.
using KindFlags = std::array<bool, 7>;

struct InitArgs {
  std::optional<std::string> name;
  Scope scope = Scope::Local;
  bool force = false;
  friend bool operator==(const InitArgs&, const InitArgs&) = default;
};

struct AddArgs {
  std::optional<std::string> source;
  std::optional<std::string> url;
  KindFlags kinds{};
  std::optional<Scope> scope;
  std::string group = "default";
  std::optional<std::string> rev;
  bool sse = false;
  std::optional<TransportType> transport_type;
  bool npx = false;
  bool docker = false;
  bool uvx = false;
  bool script = false;
  bool release = false;
  std::optional<std::string> bin;
  bool path = false;
  std::vector<std::string> command_args;
  std::vector<std::string> env;
  friend bool operator==(const AddArgs&, const AddArgs&) = default;
};

struct SyncArgs {
  std::optional<std::string> group;
  std::optional<Scope> scope;
  bool frozen = false;
  friend bool operator==(const SyncArgs&, const SyncArgs&) = default;
};

struct RemoveArgs {
  std::string name;
  KindFlags kinds{};
  std::optional<Scope> scope;
  friend bool operator==(const RemoveArgs&, const RemoveArgs&) = default;
};

// The fields of `promote` and `demote` (identical for both).
struct MoveScopeFields {
  std::string name;
  KindFlags kinds{};
  friend bool operator==(const MoveScopeFields&, const MoveScopeFields&) = default;
};
struct PromoteArgs : MoveScopeFields {
  friend bool operator==(const PromoteArgs&, const PromoteArgs&) = default;
};
struct DemoteArgs : MoveScopeFields {
  friend bool operator==(const DemoteArgs&, const DemoteArgs&) = default;
};

struct UpdateArgs {
  std::optional<std::string> name;
  bool dry_run = false;
  friend bool operator==(const UpdateArgs&, const UpdateArgs&) = default;
};

struct LockArgs {
  bool check = false;
  friend bool operator==(const LockArgs&, const LockArgs&) = default;
};

struct OverviewArgs {
  KindFlags kinds{};
  std::optional<Scope> scope;
  bool with_status = false;
  bool external = false;
  bool json = false;
  friend bool operator==(const OverviewArgs&, const OverviewArgs&) = default;
};

struct ListArgs {
  KindFlags kinds{};
  std::optional<Scope> scope;
  bool json = false;
  friend bool operator==(const ListArgs&, const ListArgs&) = default;
};

struct ShowArgs {
  std::string name;
  bool json = false;
  friend bool operator==(const ShowArgs&, const ShowArgs&) = default;
};

struct TreeArgs {
  bool json = false;
  friend bool operator==(const TreeArgs&, const TreeArgs&) = default;
};

struct DoctorArgs {
  bool fail_fast = false;
  friend bool operator==(const DoctorArgs&, const DoctorArgs&) = default;
};

struct StatusArgs {
  bool json = false;
  friend bool operator==(const StatusArgs&, const StatusArgs&) = default;
};

struct ResetArgs {
  KindFlags kinds{};
  std::optional<Scope> scope;
  bool dry_run = false;
  bool hard = false;
  bool force = false;
  friend bool operator==(const ResetArgs&, const ResetArgs&) = default;
};

enum class CacheCommand : uint8_t { Dir, Clean, Prune };
struct CacheArgs {
  CacheCommand command = CacheCommand::Dir;
  friend bool operator==(const CacheArgs&, const CacheArgs&) = default;
};

struct RunArgs {
  std::string source;
  bool mcp = false;
  bool agent = false;
  friend bool operator==(const RunArgs&, const RunArgs&) = default;
};

struct LoginArgs {
  bool open = false;
  friend bool operator==(const LoginArgs&, const LoginArgs&) = default;
};
struct AuthLogout {
  friend bool operator==(const AuthLogout&, const AuthLogout&) = default;
};
struct AuthStatus {
  friend bool operator==(const AuthStatus&, const AuthStatus&) = default;
};
// login, logout, status.
using AuthCommand = std::variant<LoginArgs, AuthLogout, AuthStatus>;
struct AuthArgs {
  AuthCommand command;
  friend bool operator==(const AuthArgs&, const AuthArgs&) = default;
};

// `scope default [VALUE]`: the value is checked by the command, not by the parser.
struct ScopeDefaultArgs {
  std::optional<std::string> value;
  friend bool operator==(const ScopeDefaultArgs&, const ScopeDefaultArgs&) = default;
};
using ScopeCommand = std::variant<ScopeDefaultArgs>;
struct ScopeArgs {
  ScopeCommand command;
  friend bool operator==(const ScopeArgs&, const ScopeArgs&) = default;
};

// The flags with the given kinds set.
KindFlags kind_flags(std::initializer_list<AssetKind> kinds);

// The one kind whose flag is set. With none or several set: InvalidConfig on key `kind`.
core::Result<AssetKind> kind_from_flags(const KindFlags& flags);

// The kinds whose flags are set, in kind order; all seven when none is set.
std::vector<AssetKind> selected_kinds(const KindFlags& flags);

}  // namespace jov::cli
