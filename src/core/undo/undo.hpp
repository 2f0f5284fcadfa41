// The take-back of a change, written down as the change goes: each step that changes something first records how
// to undo it, and a failure (an error, or a signal, which is a failure from outside) replays the undos newest first.
// Every undo runs whatever the others give, and none is broken off by a signal: the take-back runs whole.
#pragma once

#include <functional>
#include <utility>
#include <vector>

#include "core/base/error.hpp"
#include "core/process/interrupt.hpp"

namespace jov::core {

class UndoLog {
 public:
  using Undo = std::function<std::vector<CoreError>()>;

  // Records the undo of the step about to be taken.
  void push(Undo undo) { undos_.push_back(std::move(undo)); }

  // A step that gives at most one error.
  static std::vector<CoreError> errors_of(Result<void> done) {
    if (done) return {};
    return {std::move(done.error())};
  }

  // Replays every undo, newest first, and forgets them; the failures come back in that order.
  std::vector<CoreError> replay() {
    const interrupt::Shield shield;
    std::vector<CoreError> errors;
    for (auto undo = undos_.rbegin(); undo != undos_.rend(); ++undo)
      for (CoreError& error : (*undo)()) errors.push_back(std::move(error));
    undos_.clear();
    return errors;
  }

  // The change stands: nothing is to be undone.
  void clear() { undos_.clear(); }

 private:
  std::vector<Undo> undos_;
};

}  // namespace jov::core
