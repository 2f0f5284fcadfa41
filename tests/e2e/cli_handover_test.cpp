// Start-up hand-over: a jov that runs inside the source tree it was built from rebuilds and runs that tree's
// development build; a tree that only looks like a jov checkout gets no hand-over.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/process.hpp"

namespace fs = std::filesystem;
using jov::test::JovSandbox;
using jov::test::ProcessResult;
using jov::test::slurp;

namespace {

// An installed copy of the binary, outside its build directory.
fs::path install_copy(const JovSandbox& sandbox) {
  const fs::path bin = sandbox.root() / "installed" / "jov";
  fs::create_directories(bin.parent_path());
  fs::copy_file(jov::test::jov_binary(), bin);
  return bin;
}

// A fake build tool first on PATH: it records its arguments and exits with the given status.
void install_fake_cmake(JovSandbox& sandbox, int status) {
  const fs::path dir = sandbox.root() / "fakebin";
  fs::create_directories(dir);
  const fs::path script = dir / "cmake";
  std::ofstream(script) << "#!/bin/sh\n"
                        << "printf '%s\\n' \"$@\" > \"" << (sandbox.root() / "cmake.log").string() << "\"\n"
                        << "echo 'build output'\n"
                        << "exit " << status << "\n";
  fs::permissions(script, fs::perms::owner_all);
  const char* path = std::getenv("PATH");
  sandbox.set_env("PATH", dir.string() + ":" + (path ? path : "/usr/bin:/bin"));
}

jov::test::ProcessResult run_installed(const JovSandbox& sandbox, const fs::path& bin, const fs::path& cwd,
                                       const std::vector<std::string>& args) {
  return jov::test::run_process(
      jov::test::ProcessSpec{.program = bin, .args = args, .env = sandbox.environment(), .cwd = cwd});
}

}  // namespace

TEST(CliHandover, InstalledCopyInsideItsSourceTreeRunsTheDevelopmentBuild) {
  JovSandbox sandbox;
  install_fake_cmake(sandbox, 0);
  const fs::path bin = install_copy(sandbox);
  const fs::path subdir = fs::path(JOV_SOURCE_DIR) / "src" / "cli";

  const ProcessResult r = run_installed(sandbox, bin, subdir, {"run", "./x y", "--mcp"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The development build answered, with the arguments unchanged; the build tool stayed quiet.
  EXPECT_EQ(r.out, "Running './x y' (mcp=true agent=false)\n");
  EXPECT_EQ(r.err, "");
  const std::string log = slurp(sandbox.root() / "cmake.log");
  EXPECT_NE(log.find("--build\n"), std::string::npos) << log;
  EXPECT_NE(log.find("--target\njov\n"), std::string::npos) << log;
}

TEST(CliHandover, FailedBuildEndsWithItsStatusAndShowsItsOutput) {
  JovSandbox sandbox;
  install_fake_cmake(sandbox, 3);
  const fs::path bin = install_copy(sandbox);
  const ProcessResult r = run_installed(sandbox, bin, JOV_SOURCE_DIR, {"--version"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("build output"), std::string::npos);
}

TEST(CliHandover, NoHandoverCases) {
  JovSandbox sandbox;
  install_fake_cmake(sandbox, 0);
  const fs::path bin = install_copy(sandbox);

  // A directory that merely looks like a jov checkout.
  const fs::path lookalike = sandbox.root() / "lookalike";
  fs::create_directories(lookalike / "src" / "cli");
  std::ofstream(lookalike / "CMakeLists.txt") << "project(jov)\n";
  std::ofstream(lookalike / "src" / "cli" / "main.cpp") << "int main() {}\n";
  fs::create_directories(lookalike / "sub");
  ProcessResult r = run_installed(sandbox, bin, lookalike / "sub", {"--version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "jov 0.2.2\n");
  EXPECT_FALSE(fs::exists(sandbox.root() / "cmake.log"));

  // The skip variable, even when empty.
  sandbox.set_env("JOV_SKIP_SOURCE_CHECKOUT_DELEGATE", "");
  r = run_installed(sandbox, bin, JOV_SOURCE_DIR, {"--version"});
  EXPECT_EQ(r.out, "jov 0.2.2\n");
  EXPECT_FALSE(fs::exists(sandbox.root() / "cmake.log"));
  sandbox.unset_env("JOV_SKIP_SOURCE_CHECKOUT_DELEGATE");

  // The development build itself, run inside its tree.
  r = sandbox.run_in(JOV_SOURCE_DIR, {"--version"});
  EXPECT_EQ(r.out, "jov 0.2.2\n");
  EXPECT_FALSE(fs::exists(sandbox.root() / "cmake.log"));
}

TEST(CliHandover, StatusOfTheHandedOverRun) {
  JovSandbox sandbox;
  install_fake_cmake(sandbox, 0);
  const fs::path bin = install_copy(sandbox);
  // The development build's own usage error becomes this process's status; its output reaches the terminal.
  ProcessResult r = run_installed(sandbox, bin, JOV_SOURCE_DIR, {"promote"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("<NAME>"), std::string::npos) << r.err;
  r = run_installed(sandbox, bin, JOV_SOURCE_DIR, {"promote", "x"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("Error: invalid config `kind`")) << r.err;

  // A build tool that ends by a signal, without an exit code: status 1.
  const fs::path script = sandbox.root() / "fakebin" / "cmake";
  std::ofstream(script) << "#!/bin/sh\nkill -KILL $$\n";
  r = run_installed(sandbox, bin, JOV_SOURCE_DIR, {"--version"});
  EXPECT_FALSE(r.signaled);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
}

TEST(CliHandover, RemovedCurrentDirectoryFailsStartUp) {
  JovSandbox sandbox;
  sandbox.set_env("JOV_SKIP_SOURCE_CHECKOUT_DELEGATE", "1");
  const fs::path gone = sandbox.root() / "gone";
  fs::create_directories(gone);
  // The shell enters the directory, removes it and replaces itself with jov.
  const ProcessResult r = jov::test::run_process(jov::test::ProcessSpec{
      .program = "/bin/sh",
      .args = {"-c", "cd \"$1\" && rmdir \"$1\" && exec \"$2\" --version", "sh", gone.string(),
               jov::test::jov_binary().string()},
      .env = sandbox.environment()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("Error: ")) << r.err;
}
