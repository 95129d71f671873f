/*
 * Builds the update dialog under a parent window and returns its handle while the main loop goes
 * on. Small functions without side effects make the texts and the geometry string, and
 * show_update_dialog puts these into Tk widgets, parents before children. What happens later hangs
 * on the download button's command, which carries its own copies of the actions, the address and
 * the version but only a reference to `dialogs`. The message boxes therefore have to outlive the
 * dialog.
 */
#include "gui/update_dialog.h"

#include <memory>
#include <stdexcept>
#include <utility>

#include "base/text_format.h"
#include "gui/status_mark.h"
#include "gui/tk/errors.h"
#include "platform/open_url.h"

namespace tarnwick::gui {
namespace {

using tk::Obj;
using tk::Widget;

constexpr int kWidth = 600;
constexpr int kHeight = 500;

// Without a weight the list ends at the size, so a null pointer never becomes a list element.
Obj font(int size, const char* weight = nullptr) {
  return weight ? Obj::list({"TkDefaultFont", size, weight}) : Obj::list({"TkDefaultFont", size});
}
// Two numbers in one list give the two sides different padding: with -pady, pad(5, 0) leaves 5
// pixels above and none below.
Obj pad(int before, int after) { return Obj::list({before, after}); }

// Tk refuses a grab on a window that is not viewable yet. The error is caught here and the grab is
// tried again from the <Map> event.
void grab_when_viewable(const tk::Window& dialog) {
  try {
    dialog.grab_set();
  } catch (const tk::TclError&) {
    // Not mapped yet: take the grab once the window manager has shown it.
    auto grabbed = std::make_shared<bool>(false);
    // A toplevel's binding also receives the <Map> events of its children, and its own again after
    // it was iconified. The flag lets only the first one take the grab; it is shared so that
    // copies of the function see the same value.
    dialog.bind("<Map>", [dialog, grabbed] {
      if (*grabbed) return;
      *grabbed = true;
      dialog.grab_set();
    }, true);
  }
}

}  // namespace

std::string release_note_text(const nlohmann::ordered_json& note) {
  switch (note.type()) {
    // Taken out as it is, because dump() would add quotes and escapes.
    case nlohmann::ordered_json::value_t::string:
      return note.get<std::string>();
    case nlohmann::ordered_json::value_t::boolean:
      return note.get<bool>() ? "True" : "False";
    case nlohmann::ordered_json::value_t::null:
      return "None";
    case nlohmann::ordered_json::value_t::number_float:
      return text::float_text(note.get<double>());
    // Integers, lists and objects appear as compact JSON: 3 gives "3" and [1,2] gives "[1,2]".
    default:
      return note.dump();
  }
}

std::string release_notes_text(const nlohmann::ordered_json& notes) {
  // The check comes first because a JSON null has size 0 and would otherwise pass for an empty
  // list of notes.
  if (!notes.is_array())
    throw std::invalid_argument(std::string("release_notes is a JSON ") + notes.type_name() + ", not a list");
  std::string text;
  for (std::size_t i = 0; i < notes.size(); ++i) {
    text += "• " + release_note_text(notes[i]) + "\n";
    // The blank line goes between notes only: "a" and "b" give "• a\n\n• b\n", and an empty list
    // gives an empty text.
    if (i + 1 < notes.size()) text += "\n";
  }
  return text;
}

// Half the screen less half the dialog, in whole pixels: 1366 by 768 gives 683 - 300 = 383 and 384
// - 250 = 134, so "600x500+383+134". A height of 400 gives y = -50, written "+-50", which Tk reads
// as 50 pixels above the screen's top edge.
std::string centred_dialog_geometry(long long screen_width, long long screen_height) {
  const long long x = screen_width / 2 - kWidth / 2;
  const long long y = screen_height / 2 - kHeight / 2;
  return std::to_string(kWidth) + "x" + std::to_string(kHeight) + "+" + std::to_string(x) + "+" + std::to_string(y);
}

std::string active_strategies_question(int active_strategies) {
  return "You have " + std::to_string(active_strategies) + " active trading " +
         (active_strategies == 1 ? "strategy" : "strategies") +
         ".\n\nIt's recommended to pause all strategies before updating.\n\nDo you want to proceed with the download?";
}

tk::Window show_update_dialog(const tk::Window& parent, tk::Dialogs& dialogs, const updater::UpdateInfo& info,
                              const std::string& current_version, UpdateDialogActions actions) {
  tk::Interp& ip = parent.interp();
  const std::string& latest_version = info.latest_version;
  const std::string& download_url = info.download_url;

  const tk::Window dialog = tk::Window::create(ip, Widget::child_path(parent, "update"));
  dialog.title("Update Available");
  dialog.geometry(std::to_string(kWidth) + "x" + std::to_string(kHeight));
  dialog.transient(parent);
  // Tk maps a new toplevel from an idle callback, so running these now gives the grab below its
  // chance to succeed at once.
  ip.update_idletasks();
  grab_when_viewable(dialog);
  dialog.geometry(centred_dialog_geometry(dialog.winfo("screenwidth").to_int(), dialog.winfo("screenheight").to_int()));

  // Tk reads the widget tree from the path, so ".header" must exist before ".header.title" can be
  // created.
  const std::string base = dialog.path();
  const Widget header_frame = Widget::create(ip, "ttk::frame", base + ".header", {"-padding", "20"});
  header_frame.pack({"-fill", "x"});
  const Widget title = Widget::create(ip, "ttk::label", base + ".header.title",
                                      {"-text", "🎉 New Version Available", "-font", font(16, "bold")});
  title.pack({"-anchor", "w"});
  draw_party_mark(title);  // Windows draws no 🎉 of its own
  Widget::create(ip, "ttk::label", base + ".header.version",
                 {"-text", current_version + "  →  " + latest_version, "-font", font(12)})
      .pack({"-anchor", "w", "-pady", pad(5, 0)});

  Widget::create(ip, "ttk::separator", base + ".separator", {"-orient", "horizontal"})
      .pack({"-fill", "x", "-padx", 20});

  const Widget changelog_frame = Widget::create(ip, "ttk::frame", base + ".changelog", {"-padding", "20"});
  changelog_frame.pack({"-fill", "both", "-expand", true});
  Widget::create(ip, "ttk::label", base + ".changelog.label", {"-text", "What's New:", "-font", font(11, "bold")})
      .pack({"-anchor", "w", "-pady", pad(0, 10)});

  // The text box with its scrollbar, as one block.
  const std::string box = base + ".changelog.box";
  const Widget text_box = Widget::create(ip, "frame", box);
  // Tk keeps -yscrollcommand as a command prefix and appends the visible range when the view
  // changes, so it can name the scrollbar before that is created.
  const Widget text = Widget::create(ip, "text", box + ".text",
                                     {"-wrap", "word", "-height", 12, "-font", font(10),
                                      "-yscrollcommand", Obj::list({box + ".scroll", "set"})});
  const Widget scroll = Widget::create(ip, "ttk::scrollbar", box + ".scroll",
                                       {"-orient", "vertical", "-command", Obj::list({text.path(), "yview"})});
  // The packer hands out space in packing order. With the scrollbar first, a narrow window shrinks
  // the text and not the scrollbar.
  scroll.pack({"-side", "right", "-fill", "y"});
  text.pack({"-side", "left", "-fill", "both", "-expand", true});
  text_box.pack({"-fill", "both", "-expand", true});

  // The insert has to come before the state change, since a disabled text widget ignores inserts.
  // The notes travel as one word, so brackets or braces in them stay plain text.
  text.call("insert", {"end", release_notes_text(info.release_notes)});
  text.configure({"-state", "disabled"});

  const Widget button_frame = Widget::create(ip, "ttk::frame", base + ".buttons", {"-padding", "20"});
  button_frame.pack({"-side", "bottom", "-fill", "x"});
  const Widget download_btn = Widget::create(ip, "ttk::button", base + ".buttons.download",
                                             {"-text", "Download Update", "-style", "Accent.TButton"});
  // The address and the version are references into `info` up to here; the capture copies the
  // strings, so the command does not depend on `info` at the time of the click.
  auto on_download = [dialog, &dialogs, actions = std::move(actions), download_url, latest_version] {
    // Counted at the click, not when the dialog was built, as strategies can start or stop while
    // it is open. Answering no leaves the dialog up for another try.
    const int active_strategies = actions.count_active_strategies();
    if (active_strategies > 0 &&
        !dialogs.ask_yes_no("Active Strategies Detected", active_strategies_question(active_strategies), "warning",
                            dialog.path()))
      return;
    if (actions.open_download_page(download_url)) {
      actions.update_status("Opening download for " + latest_version + "...");
      // Destroying comes last: it frees the commands owned by the dialog's children, and this
      // command with its captured strings is one of them.
      dialog.destroy();
      return;
    }
    // The address goes into the box only once it is known to be a web address, and the
    // box shows it as plain text.
    const std::string advice = platform::is_https_address(download_url)
                                   ? "Please manually visit:\n" + download_url
                                   : std::string("The download address is not a secure web address and was not opened.");
    // The dialog stays open after the message, so the button can be pressed again.
    dialogs.show_error("Error", "Failed to open download page in browser.\n\n" + advice, dialog.path());
  };
  download_btn.configure({"-command", download_btn.command(std::move(on_download))});
  download_btn.pack({"-side", "right"});
  // With the focus on the button, the space key presses it.
  download_btn.focus();
  return dialog;
}

}  // namespace tarnwick::gui
