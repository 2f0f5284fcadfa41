#include "cli/commands/change_output.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "cli/ui/paint.hpp"
#include "core/base/paths.hpp"
#include "core/base/text.hpp"
#include "core/host/installer.hpp"

namespace jov::cli {

std::string shown_text(std::string_view text) { return core::escape_control_chars(text); }

void print_result_line(std::string_view line) {
  std::string out = fmt::format("{}\n", line);
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

void print_warning(std::string_view text) {
  std::fflush(stdout);
  std::string out = fmt::format("{} {}\n", paint_yellow("!"), text);
  std::fwrite(out.data(), 1, out.size(), stderr);
  std::fflush(stderr);
}

void warn_skipped_path(const std::filesystem::path& path, std::string_view reason) {
  print_warning(fmt::format("skipped {}: {}", shown_text(core::to_portable_path_string(path)), shown_text(reason)));
}

core::Result<void> uninstall_record(const core::LockfileRecord& record) { return core::uninstall_asset(record, "."); }

}  // namespace jov::cli
