/*
 * Builds the overlay from the back to the front and takes it off again. The cover comes first,
 * then the box's texts and progress bar, then the port row, and only when all widgets exist are
 * the pointer grab and the keyboard focus taken. The helpers share no objects but agree on widget
 * paths: everything lies below kPath, and a later step reaches an earlier widget by its path. This
 * is also why remove() needs only the interpreter, even after a build that stopped halfway.
 */
#include "gui/reconnection_overlay.h"

#include <string>
#include <utility>

#include "gui/tk/errors.h"

namespace tarnwick::gui {
namespace {

using tk::Obj;
using tk::Widget;

// A two-element list gives Tk different padding on the two sides: pad(0, 15) with "-pady" leaves
// nothing above the widget and 15 pixels below it.
Obj pad(int before, int after) { return Obj::list({before, after}); }
Obj font(int size) { return Obj::list({"Arial", size}); }
Obj bold_font(int size) { return Obj::list({"Arial", size, "bold"}); }

// Tab and Shift-Tab (Tk's <<PrevWindow>>) move between the overlay's two controls and
// nowhere else: with two of them, either key goes to the other one.
void keep_traversal_inside(const Widget& first, const Widget& second) {
  for (const auto& [from, to] : {std::pair{first, second}, std::pair{second, first}}) {
    for (const char* key : {"<Tab>", "<<PrevWindow>>"}) {
      // The init capture copies the widget. The pairs live only as long as the loop, while the
      // binding runs at some later key press.
      from.bind_final(key, [to = to](tk::CommandArgs) { to.focus(); });
    }
  }
}

// The dimmed cover over the whole window and the white box in its middle; returns the cover.
Widget build_cover(const Widget& root, const std::string& base) {
  tk::Interp& ip = root.interp();
  const Widget frame = Widget::create(ip, "frame", base, {"-background", "#404040"});
  frame.place({"-x", 0, "-y", 0, "-relwidth", 1, "-relheight", 1});

  const Widget canvas = Widget::create(ip, "canvas", base + ".canvas",
                                       {"-highlightthickness", 0, "-background", "black"});
  canvas.pack({"-fill", "both", "-expand", true});

  // Dimming: three stippled layers over the black canvas make an opaque dithered grey.
  ip.update_idletasks();
  // Measured after the idle tasks have run: Tk reports a size of 1 by 1 for a window it has not
  // laid out yet, and the rectangles below take their size from these numbers.
  const long long width = root.winfo("width").to_int();
  const long long height = root.winfo("height").to_int();
  const std::pair<const char*, const char*> layers[] = {
      {"gray12", "#000000"}, {"gray25", "#202020"}, {"gray50", "#404040"}};
  for (const auto& [stipple, fill] : layers) {
    canvas.call("create", {"rectangle", 0, 0, width, height, "-fill", fill, "-stipple", stipple,
                           "-outline", ""});
  }

  const Widget box = Widget::create(ip, "frame", base + ".box",
                                    {"-background", "white", "-relief", "solid", "-borderwidth", 1});
  box.place({"-relx", 0.5, "-rely", 0.5, "-anchor", "center", "-width", 420, "-height", 280});
  const Widget shadow = Widget::create(ip, "frame", base + ".shadow", {"-background", "#1a1a1a"});
  // Shares the box's centre but is 4 pixels larger each way (424 by 284 against 420 by 280), so a
  // dark rim of 2 pixels shows around the box.
  shadow.place({"-relx", 0.5, "-rely", 0.5, "-anchor", "center", "-width", 424, "-height", 284});
  // Tk stacks a newer sibling above an older one, so the shadow made last would hide the box
  // without this.
  ip.call({"raise", box.path(), shadow.path()});

  const std::string main = box.path() + ".main";
  const Widget main_frame = Widget::create(ip, "frame", main, {"-padx", 25, "-pady", 20});
  main_frame.place({"-relx", 0.5, "-rely", 0.5, "-anchor", "center", "-width", 380, "-height", 240});
  return frame;
}

// The box's title, warning, status line and running progress bar; returns the status line.
Widget build_texts(tk::Interp& ip, const std::string& main) {
  const Widget title_frame = Widget::create(ip, "frame", main + ".title");
  title_frame.pack({"-side", "top", "-fill", "x", "-pady", pad(0, 15)});
  Widget::create(ip, "label", main + ".title.icon", {"-text", "⚠️", "-font", font(18)})
      .pack({"-side", "left", "-padx", pad(0, 10)});
  Widget::create(ip, "label", main + ".title.text",
                 {"-text", "Connection Lost to IB", "-font", bold_font(14), "-foreground", "#d32f2f"})
      .pack({"-side", "left"});
  Widget::create(ip, "label", main + ".warning",
                 {"-text", "All actions are blocked until connection is restored", "-font", font(10),
                  "-foreground", "#666666"})
      .pack({"-side", "top", "-pady", pad(0, 15)});
  const Widget status_label = Widget::create(
      ip, "label", main + ".status", {"-text", "Attempting to reconnect...", "-font", font(10)});
  status_label.pack({"-side", "top", "-pady", pad(0, 15)});
  const Widget progress = Widget::create(ip, "ttk::progressbar", main + ".progress",
                                         {"-mode", "indeterminate", "-length", 320});
  progress.pack({"-side", "top", "-pady", pad(0, 10)});
  // Moves the bar one step every 10 milliseconds, run by Tk's own timer until "stop" is called.
  progress.call("start", {10});
  return status_label;
}

}  // namespace

ReconnectionOverlay ReconnectionOverlay::build(
    const Widget& root, int port, std::function<void(const ReconnectionOverlay&)> on_change_port) {
  tk::Interp& ip = root.interp();
  const std::string base = kPath;
  const Widget frame = build_cover(root, base);
  // Must match the names build_cover gives the box and its inner frame.
  const std::string main = base + ".box.main";
  const Widget status_label = build_texts(ip, main);
  const Widget progress(ip, main + ".progress");

  const std::string port_row = main + ".port";
  Widget::create(ip, "frame", port_row).pack({"-side", "top", "-pady", pad(10, 0)});
  Widget::create(ip, "label", port_row + ".label",
                 {"-text", "Port:", "-font", font(9), "-foreground", "#666666"})
      .pack({"-side", "left", "-padx", pad(0, 5)});
  const tk::Variable port_var = tk::Variable::create(ip, "reconnect_port_var", std::to_string(port));
  const Widget entry = Widget::create(ip, "entry", port_row + ".entry",
                                      {"-textvariable", port_var.name(), "-width", 8, "-font", font(9),
                                       "-justify", "center"});
  entry.pack({"-side", "left", "-padx", pad(0, 5)});

  // Names the button before it is made: the button's command keeps a copy of this struct, so the
  // struct has to be complete first. The handle becomes usable once the create call below has made
  // a widget at that path.
  ReconnectionOverlay overlay{frame, status_label, progress, entry,
                              Widget(ip, port_row + ".change"), port_var};
  const Widget button = Widget::create(
      ip, "ttk::button", overlay.change_port_button.path(),
      {"-text", "Change & Restart",
       "-command", frame.command([overlay, on_change_port = std::move(on_change_port)] {
         on_change_port(overlay);
       })});
  button.pack({"-side", "left", "-padx", pad(5, 0)});

  // Block the covered window: pointer events go to the overlay alone, and the keyboard
  // stays on the overlay's controls.
  try {
    frame.grab_set();
  } catch (const tk::TclError&) {
    // Another application holds a grab: the overlay still covers the window.
  }
  keep_traversal_inside(entry, button);
  entry.focus();
  return overlay;
}

void ReconnectionOverlay::remove(tk::Interp& interp) {
  const Widget frame(interp, kPath);
  // With no frame there is nothing to undo, so a second call or one after a build that failed
  // early does nothing.
  if (!frame.exists()) return;
  try {
    frame.destroy();
    return;
  } catch (const tk::TclError&) {
    // Destroying failed: hiding it still uncovers the window.
  }
  // Destroying the frame would have ended its grab too. A frame that is only hidden has to give it
  // up explicitly, or the window would be visible but still cut off from the pointer.
  frame.grab_release();
  interp.call({"place", "forget", frame.path()});
}

}  // namespace tarnwick::gui
