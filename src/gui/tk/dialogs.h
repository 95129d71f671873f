// Modal message boxes behind an interface, so that tests can answer them.
#pragma once

#include <string>

namespace tarnwick::tk {

class Interp;

enum class MessageKind { error, info, warning, yes_no };

struct MessageRequest {
  MessageKind kind = MessageKind::info;
  std::string title;
  std::string message;
  std::string icon;    // Tk's icon name; empty: the kind's own (error, info, warning, question)
  std::string parent;  // window the box belongs to; empty: the main window
};

class Dialogs {
 public:
  virtual ~Dialogs() = default;

  // Shows the box, waits for the answer and returns the pressed button's name:
  // "ok" for the one-button kinds, "yes" or "no" for a question.
  virtual std::string show(const MessageRequest& request) = 0;

  void show_error(std::string title, std::string message, std::string parent = {});
  void show_info(std::string title, std::string message, std::string parent = {});
  void show_warning(std::string title, std::string message, std::string parent = {});
  // True when the answer is "yes".
  bool ask_yes_no(std::string title, std::string message, std::string icon = {},
                  std::string parent = {});
};

// tk_messageBox: a nested event loop runs while the box is open, so timers and
// posted tasks go on.
class TkDialogs : public Dialogs {
 public:
  explicit TkDialogs(Interp& interp) : interp_(interp) {}
  std::string show(const MessageRequest& request) override;

 private:
  Interp& interp_;
};

}  // namespace tarnwick::tk
