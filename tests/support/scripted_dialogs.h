// Message boxes answered by the test: every box shown is recorded with its request,
// and answered with the next scripted answer.
#pragma once

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "gui/tk/dialogs.h"

namespace tarnwick::testing {

class ScriptedDialogs : public tk::Dialogs {
 public:
  // The answer to the next box ("ok", "yes", "no").
  void answer(std::string next) { answers_.push_back(std::move(next)); }
  // Runs while a box is "open", before it returns, e.g. to check the window's state.
  void while_open(std::function<void(const tk::MessageRequest&)> hook) { while_open_ = std::move(hook); }

  std::string show(const tk::MessageRequest& request) override;

  const std::vector<tk::MessageRequest>& shown() const { return shown_; }

 private:
  std::deque<std::string> answers_;
  std::vector<tk::MessageRequest> shown_;
  std::function<void(const tk::MessageRequest&)> while_open_;
};

}  // namespace tarnwick::testing
