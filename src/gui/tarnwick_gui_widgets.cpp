// The window's layout: the top bar (connection dot, status text, port editor, bulk and
// logs buttons) and the scrollable panel area with its wheel scrolling.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "gui/tarnwick_gui.h"

namespace tarnwick::gui {
namespace {

using tk::Obj;
using tk::Widget;

Obj pad(int before, int after) { return Obj::list({before, after}); }

constexpr int kMinimumWidth = 840;
constexpr int kMinimumHeight = 400;

// Panels that all fit in the canvas stand at its top: a scroll region that shrank below the
// canvas's height (a panel closed or removed, the window made taller) leaves no band above them.
void keep_fitting_panels_at_top(const Widget& canvas, const Widget& frame) {
  if (frame.winfo("reqheight").to_int() <= canvas.winfo("height").to_int()) canvas.call("yview", {"moveto", 0});
}

}  // namespace

// Scroll units for a wheel delta: one unit per 120, toward the top for a positive delta,
// a part of 120 dropped.
int wheel_scroll_units(long long delta) {
  return static_cast<int>(std::trunc(-1.0 * (static_cast<double>(delta) / 120.0)));
}

// The view of the panel area stays on the panels: a turn never takes it above the first or
// below the last, and panels that all fit do not move at all.
void TarnwickGUI::scroll_panels(int units) {
  const std::vector<Obj> view = config_canvas->call("yview").elements();
  if (units == 0 || view.size() != 2) return;
  if (units < 0 && view[0].to_double() <= 0.0) return;
  if (units > 0 && view[1].to_double() >= 1.0) return;
  config_canvas->call("yview", {"scroll", units, "units"});
}

tk::Widget TarnwickGUI::plain_frame(const std::string& path) const {
  return Widget::create(*interp_, "frame", path,
                        {"-background", frame_background_, "-borderwidth", 0, "-highlightthickness", 0});
}

void TarnwickGUI::create_widgets() {
  frame_background_ = interp_->call({"ttk::style", "lookup", "TFrame", "-background"}).str();
  create_top_bar();
  create_panel_area();
  create_bulk_buttons();
  // The smallest window that shows an open panel whole: the detail area's two columns (a form
  // of 420 pixels, a box column of 300, their gaps and the panel's margins come to about 790),
  // the scroll bar and the window's margins across; the top bar and one open panel down.
  root().wm("minsize", {kMinimumWidth, kMinimumHeight});
}

// The connection dot, the status text and the port editor.
void TarnwickGUI::create_top_bar() {
  tk::Interp& ip = *interp_;
  const Widget main_frame = Widget::create(ip, "ttk::frame", ".main");
  main_frame.pack({"-fill", "both", "-expand", true, "-padx", 10, "-pady", 10});
  const Widget status_frame = Widget::create(ip, "ttk::frame", ".main.status");
  status_frame.pack({"-fill", "x", "-pady", pad(0, 10)});
  const Widget left_status_frame = Widget::create(ip, "ttk::frame", ".main.status.left");
  left_status_frame.pack({"-side", "left", "-fill", "x", "-expand", true});

  connection_status_var = tk::Variable::create(ip, "connection_status_var", "●");
  connection_status_label = Widget::create(
      ip, "ttk::label", ".main.status.left.dot",
      {"-textvariable", connection_status_var->name(), "-font", Obj::list({"Arial", 12}),
       "-foreground", "red"});
  connection_status_label->pack({"-side", "left", "-padx", pad(0, 10)});

  // The port editor keeps its room at the right; the status text takes the rest and wraps
  // within it, so that a long message neither hides the port nor the buttons.
  port_frame = Widget::create(ip, "ttk::frame", ".main.status.left.port");
  port_frame->pack({"-side", "right", "-padx", pad(0, 10)});
  status_var = tk::Variable::create(ip, "status_var", "Connecting to IB...");
  const Widget status_label = Widget::create(
      ip, "ttk::label", ".main.status.left.text",
      {"-textvariable", status_var->name(), "-font", Obj::list({"Arial", 10, "bold"}), "-justify", "left",
       "-anchor", "w"});
  status_label.pack({"-side", "left", "-fill", "x", "-expand", true, "-padx", pad(0, 15)});
  status_label.bind(
      "<Configure>",
      [status_label](tk::CommandArgs args) {
        // Within the label's own padding.
        const long long width = args[0].to_int() - 6;
        if (width > 1) status_label.configure({"-wraplength", width});
      },
      {"%w"});
  Widget::create(ip, "ttk::label", ".main.status.left.port.label",
                 {"-text", "Port:", "-font", Obj::list({"Arial", 9})})
      .pack({"-side", "left", "-padx", pad(0, 5)});
  port_var = tk::Variable::create(ip, "port_var", std::to_string(port));
  port_entry = Widget::create(ip, "ttk::entry", ".main.status.left.port.entry",
                              {"-textvariable", port_var->name(), "-width", 6, "-font",
                               Obj::list({"Arial", 9}), "-justify", "center"});
  port_entry->pack({"-side", "left", "-padx", pad(0, 5)});
  original_port_value = std::to_string(port);
  save_port_button = Widget::create(
      ip, "ttk::button", ".main.status.left.port.save",
      {"-text", "Save & Restart", "-command", root().command([this] { on_port_save_and_restart(); })});
  // After the first value, so building the window does not fire it.
  port_var->on_write([this] { on_port_value_changed(); });
}

// The scrollable panel area: a canvas holding the inner frame of the panels, and its scroll bar.
void TarnwickGUI::create_panel_area() {
  tk::Interp& ip = *interp_;
  main_content_frame = Widget::create(ip, "ttk::frame", ".main.content");
  main_content_frame->pack({"-fill", "both", "-expand", true});
  config_canvas = Widget::create(ip, "canvas", ".main.content.canvas", {"-highlightthickness", 0});
  const std::string canvas = config_canvas->path();
  config_scrollbar = Widget::create(ip, "ttk::scrollbar", ".main.content.scrollbar",
                                    {"-orient", "vertical", "-command", Obj::list({canvas, "yview"})});
  config_frame = plain_frame(canvas + ".panels");

  // The scroll region follows the inner frame's size. The canvas unmaps the frame, without
  // resizing it, when the frame shrank to above the view (panels closed while scrolled down),
  // so that is a change of size too.
  const auto follow_frame = [this] {
    config_canvas->configure({"-scrollregion", config_canvas->call("bbox", {"all"})});
    keep_fitting_panels_at_top(*config_canvas, *config_frame);
  };
  config_frame->bind("<Configure>", follow_frame);
  config_frame->bind("<Unmap>", follow_frame);
  config_canvas->bind(
      "<MouseWheel>", [this](tk::CommandArgs args) { scroll_panels(wheel_scroll_units(args[0].to_int())); },
      {"%D"});
  config_canvas->bind("<Button-4>", [this] { scroll_panels(-1); });
  config_canvas->bind("<Button-5>", [this] { scroll_panels(1); });
  create_panel_wheel();
  create_panel_header_click();
  create_log_view_tracking();

  config_canvas->call("create", {"window", 0, 0, "-window", config_frame->path(), "-anchor", "nw"});
  config_canvas->configure({"-yscrollcommand", Obj::list({config_scrollbar->path(), "set"})});
  // The inner frame spans the canvas's width: the panel area never scrolls sideways.
  config_canvas->bind(
      "<Configure>",
      [this](tk::CommandArgs args) {
        const std::vector<Obj> items = config_canvas->call("find", {"all"}).elements();
        if (!items.empty()) config_canvas->call("itemconfigure", {items.front(), "-width", args[0]});
        keep_fitting_panels_at_top(*config_canvas, *config_frame);
      },
      {"%w"});
  config_canvas->pack({"-side", "left", "-fill", "both", "-expand", true});
  config_scrollbar->pack({"-side", "right", "-fill", "y"});
}

void TarnwickGUI::create_panel_wheel() {
  tk::Interp& ip = *interp_;
  // The panels' wheel bindings live on one binding tag that every widget of a panel carries
  // right after its own: the same handlers for every widget, and no binding per widget, whose
  // teardown in Tk grows with the number of bindings there are.
  static constexpr const char* kPanelWheelTag = "TarnwickPanelWheel";
  const std::string wheel = ip.add_command(
      [this](tk::CommandArgs args) {
        scroll_panels(wheel_scroll_units(args[0].to_int()));
        return Obj();
      },
      ".");
  ip.call({"bind", kPanelWheelTag, "<MouseWheel>", Obj::list({wheel, "%D"}).str()});
  ip.call({"bind", kPanelWheelTag, "<Button-4>", Obj::list({wheel, 120}).str()});
  ip.call({"bind", kPanelWheelTag, "<Button-5>", Obj::list({wheel, -120}).str()});
  _bind_mousewheel_to_widget = [this](const Widget& widget) {
    std::vector<Obj> tags = interp_->call({"bindtags", widget.path()}).elements();
    if (std::none_of(tags.begin(), tags.end(), [](const Obj& t) { return t.str() == kPanelWheelTag; })) {
      tags.insert(tags.begin() + 1, Obj(kPanelWheelTag));
      interp_->call({"bindtags", widget.path(), Obj::list(tags)});
    }
    for (const Obj& child : widget.winfo("children").elements()) {
      _bind_mousewheel_to_widget(Widget(*interp_, child.str()));
    }
  };
}

// Start All, Pause All and Logs at the top bar's right.
void TarnwickGUI::create_bulk_buttons() {
  tk::Interp& ip = *interp_;
  start_all_btn = Widget::create(ip, "ttk::button", ".main.status.start_all",
                                 {"-text", "Start All", "-state", "disabled", "-command",
                                  root().command([this] { start_all_strategies(); })});
  // Packed ahead of the status text, the buttons keep their room whatever it says.
  start_all_btn->pack({"-side", "right", "-padx", pad(5, 0), "-before", ".main.status.left"});
  pause_all_btn = Widget::create(ip, "ttk::button", ".main.status.pause_all",
                                 {"-text", "Pause All", "-state", "disabled", "-command",
                                  root().command([this] { pause_all_strategies(); })});
  pause_all_btn->pack({"-side", "right", "-padx", pad(5, 0), "-before", ".main.status.left"});
  logs_btn = Widget::create(ip, "ttk::button", ".main.status.logs",
                            {"-text", "Logs", "-command", root().command([this] { open_logs_folder(); })});
  logs_btn->pack({"-side", "right", "-padx", pad(5, 0), "-before", ".main.status.left"});
}

}  // namespace tarnwick::gui
