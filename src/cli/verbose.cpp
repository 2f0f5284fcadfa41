/*
 * Keeps the verbose switch in one atomic flag; relaxed order suffices, as nothing else is
 * published with it.
 */
#include "cli/verbose.hpp"

#include <atomic>

namespace jov::cli {

namespace {
std::atomic<bool> g_verbose{false};
}  // namespace

void set_verbose(bool on) { g_verbose.store(on, std::memory_order_relaxed); }
bool verbose_enabled() { return g_verbose.load(std::memory_order_relaxed); }

}  // namespace jov::cli
