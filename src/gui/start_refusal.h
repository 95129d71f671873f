// A start the window refuses after telling the user why in a message box: the strategy file
// cannot be opened, so the program cannot know its strategies and must not write over them.
#pragma once

#include <stdexcept>
#include <string>

#include "gui/tk/dialogs.h"

namespace tarnwick::store {
class StrategyFileUnopenable;
}

namespace tarnwick::gui {

// Thrown out of the window's construction once the user has been shown the reason; what()
// is the error's own text, for the console line.
class StartRefused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The box's title and text: the file, the system's reason and what to do.
tk::MessageRequest strategy_file_refusal(const store::StrategyFileUnopenable& error);

}  // namespace tarnwick::gui
