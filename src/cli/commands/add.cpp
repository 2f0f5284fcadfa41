// jov add
#include "cli/command.hpp"

namespace jov::cli {

namespace {

constexpr std::string_view kTransportValues[] = {"http", "sse"};

constexpr ArgId kSource{"source"};
constexpr ArgId kUrl{"url"};
constexpr ArgId kGroup{"group"};
constexpr ArgId kRev{"rev"};
constexpr ArgId kSse{"sse"};
constexpr ArgId kTransportType{"transport_type"};
constexpr ArgId kNpx{"npx"};
constexpr ArgId kDocker{"docker"};
constexpr ArgId kUvx{"uvx"};
constexpr ArgId kScript{"script"};
constexpr ArgId kRelease{"release"};
constexpr ArgId kBin{"bin"};
constexpr ArgId kPath{"path"};
constexpr ArgId kCommandArgs{"command_args"};
constexpr ArgId kEnv{"env"};

constexpr ArgSpec kArgs[] = {
    ArgSpec{.id = kSource,
            .form = ArgForm::Positional,
            .value_name = "SOURCE",
            .help = "URL, path, or package name of the asset to add",
            .required = true,
            .required_unless = kUrl},
    ArgSpec{.id = kUrl,
            .form = ArgForm::Option,
            .long_name = "url",
            .value_name = "URL",
            .help = "Remote MCP endpoint URL",
            .conflicts_with = kSource},
    kind_flag(0, "Add as a plugin", "kind"),
    kind_flag(1, "Add as a skill", "kind"),
    kind_flag(2, "Add as an agent", "kind"),
    kind_flag(3, "Add as an MCP", "kind"),
    kind_flag(4, "Add as a hook bundle", "kind"),
    kind_flag(5, "Add as a workflow definition", "kind"),
    kind_flag(6, "Add as an instruction file", "kind"),
    scope_option("Install scope"),
    ArgSpec{.id = kGroup,
            .form = ArgForm::Option,
            .long_name = "group",
            .value_name = "GROUP",
            .help = "Dependency group",
            .default_value = "default"},
    option(kRev, "rev", "REV", "Pin to this git ref (tag, branch, or SHA)"),
    flag(kSse, "sse", "Use SSE transport (MCP only)", "transport"),
    ArgSpec{.id = kTransportType,
            .form = ArgForm::Option,
            .long_name = "type",
            .value_name = "TRANSPORT_TYPE",
            .help = "Explicit MCP protocol for remote URLs",
            .group = "transport",
            .possible_values = kTransportValues},
    flag(kNpx, "npx", "Use npx transport (MCP only)", "transport"),
    flag(kDocker, "docker", "Use Docker transport (MCP only)", "transport"),
    flag(kUvx, "uvx", "Use uvx transport (MCP only)", "transport"),
    flag(kScript, "script", "Use script transport (MCP only)", "transport"),
    flag(kRelease, "release", "Use Tarnel Release binary transport (MCP only)", "transport"),
    option(kBin, "bin", "BIN", "Binary filename inside the release archive"),
    flag(kPath, "path", "Use local path transport (MCP only)", "transport"),
    ArgSpec{.id = kCommandArgs,
            .form = ArgForm::Repeated,
            .long_name = "arg",
            .value_name = "COMMAND_ARGS",
            .help = "Extra command argument (repeat for multiple values)"},
    ArgSpec{.id = kEnv,
            .form = ArgForm::Repeated,
            .long_name = "env",
            .value_name = "ENV",
            .help = "Environment variable (`KEY=value` or `KEY=$ENV_VAR`)"},
};

constexpr CommandSpec kSpec{.name = "add",
                            .about = "Add an asset to jov.toml and resolve it",
                            .display_rank = 2,
                            .args = kArgs};

AddArgs read_back(const Matches& m) {
  AddArgs a;
  a.source = m.text(kSource);
  a.url = m.text(kUrl);
  a.kinds = m.kinds();
  a.scope = m.scope(kScopeArg);
  a.group = m.text(kGroup).value_or("default");
  a.rev = m.text(kRev);
  a.sse = m.flag(kSse);
  if (auto t = m.text(kTransportType)) a.transport_type = *t == "sse" ? TransportType::Sse : TransportType::Http;
  a.npx = m.flag(kNpx);
  a.docker = m.flag(kDocker);
  a.uvx = m.flag(kUvx);
  a.script = m.flag(kScript);
  a.release = m.flag(kRelease);
  a.bin = m.text(kBin);
  a.path = m.flag(kPath);
  a.command_args = m.list(kCommandArgs);
  a.env = m.list(kEnv);
  return a;
}

core::Result<void> run(const AddArgs& /*args*/) { return core::fail(command_not_available("add")); }

}  // namespace

extern const CommandDef kAddCommand;
constinit const CommandDef kAddCommand = command_def<AddArgs, read_back, run>(kSpec);

}  // namespace jov::cli
