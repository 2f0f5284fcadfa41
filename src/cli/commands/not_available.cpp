/*
 * Builds the InvalidConfig error, keyed "command", returned for a command this build does not
 * offer.
 */
#include <fmt/format.h>

#include "cli/commands/commands.hpp"

namespace jov::cli {

core::CoreError command_not_available(std::string_view command) {
  return core::err::InvalidConfig{"command",
                                  fmt::format("`jov {}` is not available in this build yet", command)};
}

}  // namespace jov::cli
