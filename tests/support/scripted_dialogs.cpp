/*
 * Records each request, then runs the hook, which can therefore still queue the answer; with none
 * queued, a yes/no question fails the test and gets "no".
 */
#include "support/scripted_dialogs.h"

#include <gtest/gtest.h>

namespace tarnwick::testing {

std::string ScriptedDialogs::show(const tk::MessageRequest& request) {
  shown_.push_back(request);
  if (while_open_) while_open_(request);
  if (!answers_.empty()) {
    std::string next = std::move(answers_.front());
    answers_.pop_front();
    return next;
  }
  if (request.kind == tk::MessageKind::yes_no) {
    ADD_FAILURE() << "unanswered question \"" << request.title << "\": " << request.message;
    return "no";
  }
  return "ok";
}

}  // namespace tarnwick::testing
