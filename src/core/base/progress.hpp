// The download progress interfaces that the command layer hands to the resolver and the fetcher. The displays
// that implement them live in the command layer (cli/ui/progress).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

namespace jov::core {

// The reporter of one download. The owner calls advance for each received chunk, then exactly one of the two
// finish operations, and then drops it. Dropping it without a finish call (a cancelled download) reports no end.
class DownloadProgress {
 public:
  virtual ~DownloadProgress() = default;
  virtual void advance(uint64_t bytes) = 0;
  virtual void finish_succeeded() = 0;
  virtual void finish_failed() = 0;
};

// Starts a reporter per download. Called with the request URL (after the source rules) and the announced total
// size when the response carries one. Downloads of one directory run side by side, but every call on a factory
// and its reporters comes from the thread that runs the downloads.
class DownloadProgressFactory {
 public:
  virtual ~DownloadProgressFactory() = default;
  virtual std::unique_ptr<DownloadProgress> start_download(std::string_view url, std::optional<uint64_t> total) = 0;
};

}  // namespace jov::core
