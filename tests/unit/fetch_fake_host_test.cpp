/*
 * Checks the fake code host itself: its registry and licence fixtures answer through the same
 * source rules that redirect real service URLs, unknown packages and refs answer 404, and a
 * request nothing routes is reported as a test failure naming its method and path.
 */
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "core/sources/api_docs.hpp"
#include "core/sources/http.hpp"
#include "core/sources/source.hpp"
#include "support/expect.hpp"
#include "support/temp_env.hpp"
#include "support/fake_code_host.hpp"

namespace jov::core {
namespace {

using test::FakeCodeHost;

// Rewrites the URL through the rules before sending, with user agent "jov-core". test::ok fails
// the test if the transport errors.
HttpResponse get(const HttpClient& client, const SourceRules& rules, std::string url) {
  return test::ok(client.get(HttpRequest{apply_source_rules(url, rules).url, "jov-core", std::nullopt, std::nullopt}));
}

// The registry and licence fixtures answer through the same rules as the code host.
TEST(FakeHost, ServesRegistryAndLicenceFixtures) {
  FakeCodeHost host;
  host.add_pypi("mcp-server-x", "1.2.3");
  host.add_npm("@scope/name", "4.0.0");
  host.set_license("acme", "kit", "abc", R"({"license": {"spdx_id": "MIT"}, "html_url": "https://l"})");
  auto client = *HttpClient::build("jov-cli/0.2.2", 30);
  auto rules = host.rules(RuleOrigin::User, std::nullopt, "https://registry.npmjs.org");

  auto pypi = get(client, rules, "https://pypi.org/pypi/mcp-server-x/json");
  EXPECT_EQ(pypi.status, 200);
  EXPECT_EQ(parse_pypi_project_document(pypi.body)->info.version, "1.2.3");
  // A scoped npm name with its slash encoded as %2f still reaches the fixture.
  auto npm = get(client, rules, "https://registry.npmjs.org/@scope%2fname");
  EXPECT_EQ(npm.status, 200);
  EXPECT_EQ(parse_npm_registry_document(npm.body)->dist_tags.latest, "4.0.0");
  auto lic = get(client, rules, "https://api.tarnel.com/repos/acme/kit/license?ref=abc");
  EXPECT_EQ(parse_tarnel_license_response(lic.body)->license->spdx_id, "MIT");
  EXPECT_EQ(get(client, rules, "https://api.tarnel.com/repos/acme/kit/license?ref=zzz").status, 404);
  EXPECT_EQ(get(client, rules, "https://pypi.org/pypi/unknown/json").status, 404);
  // The request log records headers, so the agent from get is visible.
  EXPECT_EQ(host.requests()[0].header("user-agent"), "jov-core");
}

// The unrouted GET must raise a nonfatal failure whose text includes the method and path.
TEST(FakeHost, AnUnroutedRequestFailsTheTest) {
  EXPECT_NONFATAL_FAILURE(
      {
        FakeCodeHost host;
        auto client = *HttpClient::build("jov-cli/0.2.2", 30);
        (void)client.get(HttpRequest{host.base() + "/nowhere/at/all", std::nullopt, std::nullopt, std::nullopt});
      },
      "GET /nowhere/at/all");
}

}  // namespace
}  // namespace jov::core
