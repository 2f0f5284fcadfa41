#include "core/host/mcp_entry.hpp"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/project/lockfile.hpp"
#include "core/base/text.hpp"
#include "core/base/overload.hpp"

namespace jov::core {

namespace {

using Json = nlohmann::json;


// The environment entries as the host resolves them: literals as they are, variables as a template the host
// fills in when it starts the server. A later entry with the same key wins.
Json env_object(const std::vector<EnvSpec>& env) {
  Json out = Json::object();
  for (auto& [key, text] : host_env_values(env)) out[key] = std::move(text);
  return out;
}

Json stdio_entry(std::string command, std::vector<std::string> args, Json env) {
  Json entry = Json::object();
  entry["type"] = "stdio";
  entry["command"] = std::move(command);
  entry["args"] = std::move(args);
  entry["env"] = std::move(env);
  return entry;
}

Json remote_entry(const char* type, const std::string& url, const std::vector<EnvSpec>& env) {
  Json entry = Json::object();
  entry["type"] = type;
  entry["url"] = url;
  if (!env.empty()) entry["env"] = env_object(env);
  return entry;
}

std::vector<std::string> concat(std::vector<std::string> head, const std::vector<std::string>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// `docker run` starts the container with none of the docker client's environment: each variable of the entry is
// passed in by name (`-e NAME`, in the entry order, each name once), so its value stays in "env" and never enters
// the launch line.
std::vector<std::string> docker_run_head(const McpDocker& t, const std::vector<EnvSpec>& env) {
  std::vector<std::string> head = {"run", "--rm", "-i"};
  std::vector<std::string_view> named;
  for (const EnvSpec& spec : env) {
    if (std::find(named.begin(), named.end(), spec.key) != named.end()) continue;
    named.push_back(spec.key);
    head.insert(head.end(), {"-e", spec.key});
  }
  head.push_back(t.image);
  return head;
}

}  // namespace

std::optional<Json> render_mcp_server_entry(const LockfileRecord& record) {
  const auto& transport = record.entry.transport;
  if (!transport) return std::nullopt;
  const auto& env = record.entry.env;
  return std::visit(
      Overload{
          [&](const McpHttp& t) -> std::optional<Json> { return remote_entry("http", t.url, env); },
          [&](const McpSse& t) -> std::optional<Json> { return remote_entry("sse", t.url, env); },
          [&](const McpNpx& t) -> std::optional<Json> {
            std::vector<std::string> head = t.entrypoint
                                                ? std::vector<std::string>{"-y", "--package", t.package, *t.entrypoint}
                                                : std::vector<std::string>{"-y", t.package};
            return stdio_entry("npx", concat(std::move(head), t.args), env_object(env));
          },
          [&](const McpUvx& t) -> std::optional<Json> {
            std::vector<std::string> head = t.entrypoint ? std::vector<std::string>{"--from", t.package, *t.entrypoint}
                                                         : std::vector<std::string>{t.package};
            return stdio_entry("uvx", concat(std::move(head), t.args), env_object(env));
          },
          [&](const McpDocker& t) -> std::optional<Json> {
            return stdio_entry("docker", concat(docker_run_head(t, env), t.args), env_object(env));
          },
          [&](const McpBinary& t) -> std::optional<Json> {
            // The executable is the one resolved from the release, not the transport's url or bin.
            if (!record.bin_path) return std::nullopt;
            return stdio_entry(lossy_utf8(record.bin_path->native()), t.args, env_object(env));
          },
          [&](const McpPath& t) -> std::optional<Json> {
            return stdio_entry(lossy_utf8(t.path), t.args, env_object(env));
          },
          [&](const McpScript& t) -> std::optional<Json> {
            if (t.args.empty()) return stdio_entry("sh", {"-c", t.command}, env_object(env));
            return stdio_entry(t.command, t.args, env_object(env));
          },
      },
      *transport);
}

}  // namespace jov::core
