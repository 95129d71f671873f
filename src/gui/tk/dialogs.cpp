/*
 * Each helper packs its arguments into a MessageRequest and passes it to the virtual show(), so a
 * subclass has to supply only that one method. TkDialogs::show() turns the request into a single
 * tk_messageBox call and returns the name of the pressed button.
 */
#include "gui/tk/dialogs.h"

#include <vector>

#include "gui/tk/interp.h"

namespace tarnwick::tk {
namespace {

const char* default_icon(MessageKind kind) {
  switch (kind) {
    case MessageKind::error: return "error";
    case MessageKind::warning: return "warning";
    case MessageKind::yes_no: return "question";
    case MessageKind::info: break;
  }
  return "info";
}

}  // namespace

void Dialogs::show_error(std::string title, std::string message, std::string parent) {
  show({MessageKind::error, std::move(title), std::move(message), {}, std::move(parent)});
}

void Dialogs::show_info(std::string title, std::string message, std::string parent) {
  show({MessageKind::info, std::move(title), std::move(message), {}, std::move(parent)});
}

void Dialogs::show_warning(std::string title, std::string message, std::string parent) {
  show({MessageKind::warning, std::move(title), std::move(message), {}, std::move(parent)});
}

bool Dialogs::ask_yes_no(std::string title, std::string message, std::string icon, std::string parent) {
  // Any answer other than exactly "yes" counts as a no.
  return show({MessageKind::yes_no, std::move(title), std::move(message), std::move(icon),
               std::move(parent)}) == "yes";
}

std::string TkDialogs::show(const MessageRequest& request) {
  // Each element reaches Tcl as a separate word, so spaces, brackets or dollar signs in a title or
  // message are not parsed as script.
  std::vector<Obj> words{"tk_messageBox",
                         "-type",
                         request.kind == MessageKind::yes_no ? "yesno" : "ok",
                         "-icon",
                         request.icon.empty() ? default_icon(request.kind) : request.icon.c_str(),
                         "-title",
                         request.title,
                         "-message",
                         request.message};
  // An empty path names no window and would make the command fail, so the option is left out.
  if (!request.parent.empty()) {
    words.emplace_back("-parent");
    words.emplace_back(request.parent);
  }
  return interp_.call(words).str();
}

}  // namespace tarnwick::tk
