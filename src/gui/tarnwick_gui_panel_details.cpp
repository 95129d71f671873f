// A position panel's detail area: the strategy form, the buttons, the live price box and the
// order log, made when the panel is first opened or first needs them (a start, a control's
// refresh, the form's editing state). Until then the panel keeps what the area shows (prices,
// order-log lines, the form's messages) and the area shows it from the start. Also the writes
// into the price and order-log boxes.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "base/text_format.h"
#include "gui/tarnwick_gui.h"

namespace tarnwick::gui {
namespace {

using tk::Obj;
using tk::Widget;

// The tag that every order-log box carries after its class's: the class's bindings have moved the
// view by the time its own run, so the view they find is the one the trader made.
constexpr const char* kLogViewTag = "TarnwickLogView";

Obj pad(int before, int after) { return Obj::list({before, after}); }

constexpr int kErrorColumnWidth = 150;
// The price box's line wraps within what the form leaves of the panel's width; at first within
// the box column's least width (300, less its frame).
constexpr int kPriceWrapLength = 270;
constexpr int kPriceBoxFrame = 16;  // the price box's padding and border, both sides

constexpr const char* kFieldLabels[] = {"Position Size:", "Entry Trigger Price:", "Entry Execution Price:",
                                        "Stop-Loss Trigger Price:", "Stop-Loss Execution Price:"};

// The five rows of the strategy form on the panel's variables: label, entry and, on a panel
// built not active, its error label with the message the panel keeps for the field.
void build_form(tk::Interp& ip, const PositionPanel& panel, const Widget& left, PanelDetails& details) {
  const bool active = panel.active;
  left.grid({"-row", 0, "-column", 0, "-sticky", "nsew", "-padx", pad(0, 15)});
  // The labels and entries keep their width; the error labels take what is left and wrap
  // their messages within the column's least width.
  ip.call({"grid", "columnconfigure", left.path(), 0, "-weight", 0, "-minsize", 150});
  ip.call({"grid", "columnconfigure", left.path(), 1, "-weight", 0, "-minsize", 120});
  ip.call({"grid", "columnconfigure", left.path(), 2, "-weight", 1, "-minsize", kErrorColumnWidth});
  for (int row = 0; row < 5; ++row) {
    const std::string field = kFormFields[row];
    const std::string r = std::to_string(row);
    Widget::create(ip, "ttk::label", left.path() + ".label" + r,
                   {"-text", kFieldLabels[row], "-foreground", active ? "gray" : "black"})
        .grid({"-row", row, "-column", 0, "-sticky", "w", "-padx", 5, "-pady", 2});
    // A second panel of a listed key cannot be typed into either.
    const char* state = panel.form_editable ? "normal" : "readonly";
    const Widget entry = Widget::create(
        ip, "ttk::entry", left.path() + ".entry" + r,
        {"-textvariable", panel.fields.at(field).name(), "-width", 15, "-state", state});
    entry.grid({"-row", row, "-column", 1, "-padx", 5, "-pady", 2});
    details.entries.insert_or_assign(field, entry);
    if (!active) {
      const auto message = panel.error_texts.find(field);
      const Widget error = Widget::create(
          ip, "ttk::label", left.path() + ".error" + r,
          {"-text", message == panel.error_texts.end() ? std::string() : message->second, "-foreground", "red",
           "-font", Obj::list({"Arial", 8}), "-wraplength", kErrorColumnWidth - 10});
      error.grid({"-row", row, "-column", 2, "-sticky", "w", "-padx", 5, "-pady", 2});
      details.error_labels.insert_or_assign(field, error);
    }
  }
}

// The order-log box's writing peer: it shares the box's lines but not its state, and is never
// shown (an unmapped text widget lays out nothing).
Widget make_log_writer(tk::Interp& ip, const Widget& logs_text) {
  const std::string path = logs_text.path() + "_writer";
  logs_text.call("peer", {"create", path, "-state", "normal", "-takefocus", 0});
  return Widget(ip, path);
}

}  // namespace

PanelDetails& TarnwickGUI::details_of(PositionPanel& panel) {
  if (panel.details) return *panel.details;
  try {
    panel.details.emplace(build_panel_details(panel));
  } catch (...) {
    // Nothing half made stays behind: a later need makes the area again.
    if (const Widget partial(*interp_, panel.path + ".detail"); partial.exists()) partial.destroy();
    throw;
  }
  panel.pending_log.clear();
  _bind_mousewheel_to_widget(panel.details->detail_frame);
  return *panel.details;
}

PanelDetails TarnwickGUI::build_panel_details(PositionPanel& panel) {
  tk::Interp& ip = *interp_;
  const std::string& p = panel.path;
  const std::string symbol = positions_.at(static_cast<std::size_t>(panel.index)).symbol;
  const Widget detail = plain_frame(p + ".detail");
  const Widget left = plain_frame(p + ".detail.left");
  const Widget right = plain_frame(p + ".detail.right");
  right.grid({"-row", 0, "-column", 1, "-sticky", "nsew", "-padx", pad(15, 0)});
  const Widget controls = plain_frame(p + ".detail.right.controls");
  controls.pack({"-fill", "x", "-pady", pad(0, 10)});
  const Widget price_frame = Widget::create(ip, "ttk::labelframe", p + ".detail.right.price",
                                            {"-text", symbol + " Live Price", "-padding", 5});
  price_frame.pack({"-fill", "x", "-pady", pad(0, 10)});
  const Widget price_label = Widget::create(ip, "ttk::label", price_frame.path() + ".label",
                                            {"-text", panel.price_text, "-font", Obj::list({"Arial", 10}),
                                             "-wraplength", kPriceWrapLength});
  price_label.pack();
  // The width the form leaves, not the box's own: the line's length never widens its column.
  detail.bind(
      "<Configure>",
      [left, price_label](tk::CommandArgs args) {
        const long long room = args[0].to_int() - left.winfo("reqwidth").to_int() - 30 - kPriceBoxFrame;
        price_label.configure({"-wraplength", std::max<long long>(room, kErrorColumnWidth)});
      },
      {"%w"});
  const Widget logs_frame =
      Widget::create(ip, "ttk::labelframe", p + ".detail.right.logs", {"-text", "Order Logs", "-padding", 5});
  logs_frame.pack({"-fill", "both", "-expand", true});
  const Widget logs_text =
      Widget::create(ip, "text", logs_frame.path() + ".text",
                     {"-height", 6, "-width", 30, "-font", Obj::list({"Arial", 8}), "-wrap", "word",
                      "-state", "disabled"});
  logs_text.pack({"-fill", "both", "-expand", true});
  {
    std::vector<Obj> tags = ip.call({"bindtags", logs_text.path()}).elements();
    const auto cls = std::find_if(tags.begin(), tags.end(), [](const Obj& t) { return t.str() == "Text"; });
    tags.insert(cls == tags.end() ? tags.end() : cls + 1, Obj(kLogViewTag));
    ip.call({"bindtags", logs_text.path(), Obj::list(tags)});
  }
  PanelDetails details{detail,    left, controls, price_label, logs_text, make_log_writer(ip, logs_text),
                       {},        {},   build_panel_controls(panel, controls), 0, {}, 0};
  build_form(ip, panel, left, details);
  // Every line written so far, the newest in view once lines came after the opening ones.
  details.log_writer.call("insert", {"end", panel.pending_log.text()});
  details.log_lines = panel.pending_log.size();
  if (panel.log_written) logs_text.call("see", {"end"});
  ip.call({"grid", "columnconfigure", detail.path(), 0, "-weight", 2, "-minsize", 400});
  ip.call({"grid", "columnconfigure", detail.path(), 1, "-weight", 1, "-minsize", 300});
  return details;
}

std::pair<Widget, std::optional<Widget>> TarnwickGUI::build_panel_controls(PositionPanel& panel,
                                                                           const Widget& controls) {
  if (panel.active) {
    auto pair = make_pause_resume(panel.index, controls);
    if (panel.read_only) {
      pair.first.configure({"-state", "disabled"});
    } else if (offers_resume(strategy_standing(panel.index))) {
      pair.first.configure({"-state", "disabled"});
      pair.second->configure({"-state", "normal"});
    }
    return pair;
  }
  const Widget start_btn = Widget::create(
      *interp_, "ttk::button", controls.path() + ".start",
      {"-text", "Start", "-command", panel_command(panel.index, [this](int i) { start_individual_strategy(i); })});
  start_btn.pack({"-side", "left"});
  if (panel.read_only) start_btn.configure({"-state", "disabled"});
  return {start_btn, std::nullopt};
}

std::pair<Widget, std::optional<Widget>> TarnwickGUI::make_pause_resume(int pos_index, const Widget& controls) {
  const Widget pause_btn = Widget::create(
      *interp_, "ttk::button", Widget::child_path(controls, "pause"),
      {"-text", "Pause", "-command", panel_command(pos_index, [this](int i) { pause_position(i); })});
  pause_btn.pack({"-side", "left", "-padx", pad(0, 5)});
  const Widget resume_btn = Widget::create(
      *interp_, "ttk::button", Widget::child_path(controls, "resume"),
      {"-text", "Resume", "-command", panel_command(pos_index, [this](int i) { resume_position(i); })});
  resume_btn.pack({"-side", "left"});
  resume_btn.configure({"-state", "disabled"});
  return {pause_btn, resume_btn};
}

void TarnwickGUI::show_field_error(PositionPanel& panel, const std::string& field, const std::string& message) {
  panel.error_texts[field] = message;
  if (!panel.details) return;
  if (const auto label = panel.details->error_labels.find(field); label != panel.details->error_labels.end())
    label->second.configure({"-text", message});
}

// ---------------------------------------------------------------- price and order log boxes

void TarnwickGUI::update_price_display(const std::string& symbol, const engine::LivePrice& prices) {
  const std::string text = "Last: $" + text::fixed(prices.last) + " | Bid: $" + text::fixed(prices.bid) +
                           " | Ask: $" + text::fixed(prices.ask);
  // Every panel whose index lies in the list and whose record is on the symbol.
  for (std::size_t i = 0; i < positions_.size(); ++i) {
    if (positions_[i].symbol != symbol) continue;
    PositionPanel* panel = panels_.at(static_cast<int>(i));
    if (!panel) continue;
    panel->price_text = text;
    if (panel->details) panel->details->price_label.configure({"-text", text});
  }
}

void TarnwickGUI::update_order_log(int pos_index, const std::string& log_message) {
  PositionPanel* panel = panels_.at(pos_index);
  if (!panel) return;
  if (!panel->details) {
    panel->pending_log.append(log_message + "\n");
    panel->log_written = true;
    return;
  }
  scroll_log_to_end(*panel);  // armed before the write, so that it runs before the box's redraw
  PanelDetails& details = *panel->details;
  details.log_gathered += log_message;
  details.log_gathered += '\n';
  details.log_gathered_lines += 1 + static_cast<std::size_t>(std::count(log_message.begin(), log_message.end(), '\n'));
  if (gathering_ > 0) {
    gather_writes_of(*panel);
    return;
  }
  write_log_lines(details);
}

// Writes the gathered lines into the box and keeps it to its most recent lines, as many as the
// engine keeps: the oldest go in batches once the box holds a tenth more, as if each line had
// come alone. Lines that such trims would take out again are not written at all.
void TarnwickGUI::write_log_lines(PanelDetails& details) {
  if (details.log_gathered.empty()) return;
  const std::size_t kept = engine::kOrderLogLinesKept;
  const std::size_t added = std::exchange(details.log_gathered_lines, 0);
  const std::size_t after = OrderLogLines::after_adding(details.log_lines, added, kept);
  std::string text = std::exchange(details.log_gathered, {});
  std::size_t written = added;
  if (added > after) {  // only the last `after` lines stay
    std::size_t at = text.size() - 1;  // the last line break
    for (std::size_t n = 0; n < after; ++n) at = text.rfind('\n', at - 1);
    text.erase(0, at + 1);
    written = after;
  }
  const Widget& writer = details.log_writer;
  writer.call("insert", {"end", text});
  const std::size_t held = details.log_lines + written;
  if (held > after) writer.call("delete", {"1.0", std::to_string(held - after + 1) + ".0"});
  details.log_lines = after;
  // The box on screen lays its new lines out now, in one go, rather than in the slices of a
  // millisecond timer that would wake the window dozens of times for them; a box out of sight
  // lays out nothing.
  if (details.logs_text.winfo("viewable").to_bool()) details.logs_text.call("sync");
}

void TarnwickGUI::create_log_view_tracking() {
  const std::string seen = interp_->add_command(
      [this](tk::CommandArgs args) {
        const auto id = panel_id_in_path(args[0].str());
        PositionPanel* panel = id ? panels_.find(*id) : nullptr;
        if (!panel || !panel->details) return Obj();
        const std::vector<Obj> view = panel->details->logs_text.call("yview").elements();
        panel->log_follows = view.size() < 2 || view[1].to_double() >= 1.0;
        return Obj();
      },
      ".");
  const std::string script = Obj::list({seen, "%W"}).str();
  for (const char* event : {"<MouseWheel>", "<Button-4>", "<Button-5>", "<KeyRelease>", "<ButtonRelease-1>",
                            "<B1-Motion>"})
    interp_->call({"bind", kLogViewTag, event, script});
}

void TarnwickGUI::scroll_log_to_end(PositionPanel& panel) {
  // Asked once until the loop is next idle: the frame's later lines find the same view.
  if (std::exchange(panel.log_scroll_pending, true)) return;
  interp_->after_idle([this, id = panel.id] {
    PositionPanel* now = panels_.find(id);
    if (!now) return;
    now->log_scroll_pending = false;
    if (now->log_follows && now->details) now->details->logs_text.call("see", {"end"});
  });
}

void TarnwickGUI::clear_order_status_display(int pos_index) {
  if (panels_.at(pos_index)) update_order_log(pos_index, "--- New Trading Cycle ---");
}

}  // namespace tarnwick::gui
