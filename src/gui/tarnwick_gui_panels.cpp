// The position panels: building one panel, its strategy form, its header texts and their
// refreshes, opening and closing its details, the panels' identity and their teardown.
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/position_key.h"
#include "base/text_format.h"
#include "gui/panel_texts.h"
#include "gui/status_mark.h"
#include "gui/tarnwick_gui.h"

namespace tarnwick::gui {
namespace {

using tk::Obj;
using tk::Widget;

Obj pad(int before, int after) { return Obj::list({before, after}); }

constexpr const char* kFieldLabels[] = {"Position Size:", "Entry Trigger Price:", "Entry Execution Price:",
                                        "Stop-Loss Trigger Price:", "Stop-Loss Execution Price:"};

// The saved strategy's settings, the stop-loss record's winning over the entry's.
std::map<std::string, std::string> merged_saved_config(const std::optional<store::SavedStrategy>& saved) {
  std::map<std::string, std::string> merged;
  if (!saved) return merged;
  if (saved->entry)
    for (const auto& [name, value] : saved->entry->config) merged[name] = value;
  if (saved->exit)
    for (const auto& [name, value] : saved->exit->config) merged[name] = value;
  return merged;
}

}  // namespace

// ---------------------------------------------------------------- identity

std::optional<int> TarnwickGUI::panel_index_for_id(PanelId id) const {
  const auto found = panels_.find(id);
  if (found == panels_.end()) return std::nullopt;
  return found->second.index;
}

const PositionPanel* TarnwickGUI::panel_by_id(PanelId id) const {
  const auto found = panels_.find(id);
  return found == panels_.end() ? nullptr : &found->second;
}

const PositionPanel* TarnwickGUI::panel_at(int pos_index) const {
  const auto found = panel_ids_.find(pos_index);
  return found == panel_ids_.end() ? nullptr : panel_by_id(found->second);
}

std::string TarnwickGUI::panel_command(int pos_index, std::function<void(int)> action) {
  const PositionPanel* panel = panel_at(pos_index);
  if (!panel) throw std::out_of_range("no position panel at index " + std::to_string(pos_index));
  const PanelId id = panel->id;
  return interp_->add_callback(
      [this, id, action = std::move(action)] {
        const PositionPanel* now = panel_by_id(id);
        if (!now || now->read_only) return;
        action(now->index);
      },
      panel->path);
}

// Binds a header click of the panel `id` to toggling it at its index when clicked.
static void bind_toggle(TarnwickGUI& gui, const Widget& widget, PanelId id) {
  widget.bind("<Button-1>", [&gui, id] {
    if (const auto index = gui.panel_index_for_id(id)) gui.toggle_position_details(*index);
  });
  widget.configure({"-cursor", "hand2"});
}

void TarnwickGUI::destroy_panel(PanelId id) {
  const auto found = panels_.find(id);
  if (found == panels_.end()) return;
  PositionPanel& panel = found->second;
  // The widgets first: they drop their hold on the variables, and the panel's commands (its
  // bindings, buttons and traces) are deleted with them; then the variables and their traces.
  if (interp_->window_exists()) {
    Widget container(*interp_, panel.path);
    if (container.exists()) container.destroy();
    else interp_->release_commands_of(panel.path);
    for (const auto& [name, variable] : panel.fields) variable.unset();
  }
  if (auto at = panel_ids_.find(panel.index); at != panel_ids_.end() && at->second == id) panel_ids_.erase(at);
  panels_.erase(found);
}

// ---------------------------------------------------------------- building a panel

void TarnwickGUI::create_config_for_position(int pos_index) {
  if (panel_fault_) panel_fault_(pos_index);
  PanelBuild build;
  build.pos_index = pos_index;
  build.record = positions_.at(static_cast<std::size_t>(pos_index));
  const engine::PositionRecord& record = build.record;
  build.active = position_has_active_orders(record.symbol, record.right, record.strikePrice, record.expiry);
  position_expanded[pos_index] = build.active;
  build.key = base::generate_position_key(record.symbol, record.right, record.strikePrice, record.expiry);
  const auto owner = position_key_to_index_.find(build.key);
  build.read_only = owner != position_key_to_index_.end() && owner->second != pos_index;

  // A panel left at this index by an earlier build is forgotten; its widgets stay.
  if (auto old = panel_ids_.find(pos_index); old != panel_ids_.end()) panels_.erase(old->second);
  const PanelId id = ++last_panel_id_;
  PositionPanel& panel = panels_[id];
  panel.id = id;
  panel.key = build.key;
  panel.index = pos_index;
  panel.active = build.active;
  panel.read_only = build.read_only;
  panel.path = config_frame->path() + ".p" + std::to_string(id);
  panel_ids_[pos_index] = id;
  if (build.read_only) {
    say("⚠️  Position " + build.key + " is listed twice: the panel at index " + std::to_string(pos_index) +
        " is read-only; its strategy belongs to the panel at index " + std::to_string(owner->second));
  }

  const Widget container = Widget::create(*interp_, "ttk::frame", panel.path);
  panel.container_frame = container;
  container.pack({"-fill", "x", "-pady", 0, "-padx", 5});
  config_frames.insert_or_assign(pos_index, container);
  config_widgets[pos_index] = {};
  config_entries[pos_index] = {};

  build_panel_header(panel, build);
  build_panel_form(panel, build);
  build_panel_controls(panel, build);
  build_panel_price_and_log(panel, build);
  _bind_mousewheel_to_widget(container);
  if (!build.active && !build.read_only) arm_form_validation(panel);
}

void TarnwickGUI::build_panel_header(PositionPanel& panel, const PanelBuild& build) {
  tk::Interp& ip = *interp_;
  const std::string& p = panel.path;
  const engine::PositionRecord& record = build.record;
  const PanelId id = panel.id;
  const Widget header = Widget::create(ip, "ttk::frame", p + ".header", {"-relief", "flat"});
  panel.header_frame = header;
  header.pack({"-fill", "x", "-pady", pad(8, 0)});
  const std::string emoji = ib_app ? ib_app->get_position_status(build.key).emoji : kNoStrategyEmoji;
  const std::string arrow = build.active ? kExpandedArrow : kCollapsedArrow;
  bind_toggle(*this, header, id);
  const Widget content = Widget::create(ip, "ttk::frame", p + ".header.content");
  panel.header_content_frame = content;
  content.pack({"-side", "left", "-fill", "x", "-expand", true, "-padx", 5});
  bind_toggle(*this, content, id);
  const Widget line1 =
      Widget::create(ip, "ttk::label", p + ".header.content.line1",
                     {"-text", header_line1(arrow, emoji, record), "-font", Obj::list({"Arial", 10, "bold"})});
  panel.header_line1 = line1;
  line1.pack({"-side", "top", "-anchor", "w"});
  bind_toggle(*this, line1, id);
  draw_status_mark(line1, arrow, emoji);
  const HeaderLine2 second = header_line2(record, get_stock_position_for_symbol(record.symbol));
  const Widget line2 = Widget::create(
      ip, "ttk::label", p + ".header.content.line2",
      {"-text", second.text, "-font", Obj::list({"Arial", 9}), "-foreground", second.color});
  panel.header_line2 = line2;
  line2.pack({"-side", "top", "-anchor", "w"});
  bind_toggle(*this, line2, id);
  auto& entries = config_entries[build.pos_index];
  entries.insert_or_assign("header_label", line1);
  entries.insert_or_assign("header_line1", line1);
  entries.insert_or_assign("header_line2", line2);

  Widget::create(ip, "ttk::separator", p + ".separator", {"-orient", "horizontal"})
      .pack({"-fill", "x", "-pady", pad(4, 0)});

  const Widget detail = Widget::create(ip, "ttk::frame", p + ".detail");
  panel.detail_frame = detail;
  position_detail_frames.insert_or_assign(build.pos_index, detail);
  if (position_expanded[build.pos_index]) detail.pack({"-fill", "x", "-expand", true, "-pady", pad(8, 8)});
}

// The five fields of the strategy form: a saved strategy's settings on a panel built active,
// the defaults otherwise.
void TarnwickGUI::build_panel_form(PositionPanel& panel, PanelBuild& build) {
  tk::Interp& ip = *interp_;
  const engine::PositionRecord& record = build.record;
  const bool active = build.active;
  const Widget left = Widget::create(ip, "ttk::frame", panel.path + ".detail.left");
  panel.left_config = left;
  left.grid({"-row", 0, "-column", 0, "-sticky", "nsew", "-padx", pad(0, 15)});
  ip.call({"grid", "columnconfigure", left.path(), 0, "-weight", 1, "-minsize", 150});
  ip.call({"grid", "columnconfigure", left.path(), 1, "-weight", 0, "-minsize", 120});
  ip.call({"grid", "columnconfigure", left.path(), 2, "-weight", 1, "-minsize", 150});
  std::array<std::string, 5>& values = build.values;
  if (active) {
    const auto saved = ib_app->saved_strategy(record.symbol, record.right, record.strikePrice, record.expiry);
    const auto merged = merged_saved_config(saved);
    for (std::size_t row = 0; row < 5; ++row) {
      const auto found = merged.find(kFormFields[row]);
      values[row] = found != merged.end() ? found->second
                    : row == 0           ? contract_count_text(record.position)
                                         : std::string();
    }
  } else {
    values = default_form_values(record);
  }
  auto& entries = config_entries[build.pos_index];
  std::vector<Widget> form_entries;
  for (int row = 0; row < 5; ++row) {
    const std::string field = kFormFields[row];
    const std::string r = std::to_string(row);
    Widget::create(ip, "ttk::label", left.path() + ".label" + r,
                   {"-text", kFieldLabels[row], "-foreground", active ? "gray" : "black"})
        .grid({"-row", row, "-column", 0, "-sticky", "w", "-padx", 5, "-pady", 2});
    const tk::Variable variable =
        tk::Variable::create(ip, "panel" + std::to_string(panel.id) + "_" + field, values[row]);
    panel.fields.insert_or_assign(field, variable);
    const Widget entry =
        Widget::create(ip, "ttk::entry", left.path() + ".entry" + r,
                       {"-textvariable", variable.name(), "-width", 15, "-state", active ? "disabled" : "normal"});
    entry.grid({"-row", row, "-column", 1, "-padx", 5, "-pady", 2});
    form_entries.push_back(entry);
    config_widgets[build.pos_index].insert_or_assign(field, variable);
    entries.insert_or_assign(field, entry);
    if (!active) {
      const Widget error = Widget::create(ip, "ttk::label", left.path() + ".error" + r,
                                          {"-text", "", "-foreground", "red", "-font", Obj::list({"Arial", 8})});
      error.grid({"-row", row, "-column", 2, "-sticky", "w", "-padx", 5, "-pady", 2});
      entries.insert_or_assign(field + "_error", error);
    }
  }
  // A second panel of a listed key cannot be typed into either.
  if (active || build.read_only)
    for (const Widget& entry : form_entries) entry.configure({"-state", "readonly"});
}

// Pause and Resume on a panel built active, Start otherwise.
void TarnwickGUI::build_panel_controls(PositionPanel& panel, const PanelBuild& build) {
  tk::Interp& ip = *interp_;
  const int pos_index = build.pos_index;
  const Widget right = Widget::create(ip, "ttk::frame", panel.path + ".detail.right");
  right.grid({"-row", 0, "-column", 1, "-sticky", "nsew", "-padx", pad(15, 0)});
  const Widget controls = Widget::create(ip, "ttk::frame", panel.path + ".detail.right.controls");
  panel.control_frame = controls;
  controls.pack({"-fill", "x", "-pady", pad(0, 10)});
  const std::string index_text = std::to_string(pos_index);
  if (build.active) {
    const Widget pause_btn =
        Widget::create(ip, "ttk::button", controls.path() + ".pause",
                       {"-text", "Pause", "-command", panel_command(pos_index, [this](int i) { pause_position(i); })});
    pause_btn.pack({"-side", "left", "-padx", pad(0, 5)});
    const Widget resume_btn =
        Widget::create(ip, "ttk::button", controls.path() + ".resume",
                       {"-text", "Resume", "-command", panel_command(pos_index, [this](int i) { resume_position(i); })});
    resume_btn.pack({"-side", "left"});
    resume_btn.configure({"-state", "disabled"});
    if (build.read_only) pause_btn.configure({"-state", "disabled"});
    position_control_buttons.insert_or_assign(index_text, std::pair{pause_btn, std::optional<Widget>(resume_btn)});
  } else {
    const Widget start_btn = Widget::create(
        ip, "ttk::button", controls.path() + ".start",
        {"-text", "Start", "-command", panel_command(pos_index, [this](int i) { start_individual_strategy(i); })});
    start_btn.pack({"-side", "left"});
    if (build.read_only) start_btn.configure({"-state", "disabled"});
    position_control_buttons.insert_or_assign(index_text, std::pair{start_btn, std::optional<Widget>()});
  }
}

// The live price box and the order-log box with its first lines.
void TarnwickGUI::build_panel_price_and_log(PositionPanel& panel, const PanelBuild& build) {
  tk::Interp& ip = *interp_;
  const std::string& p = panel.path;
  const engine::PositionRecord& record = build.record;
  const std::array<std::string, 5>& values = build.values;
  const std::string index_text = std::to_string(build.pos_index);
  const Widget price_frame = Widget::create(ip, "ttk::labelframe", p + ".detail.right.price",
                                            {"-text", record.symbol + " Live Price", "-padding", 5});
  price_frame.pack({"-fill", "x", "-pady", pad(0, 10)});
  const Widget price_label = Widget::create(ip, "ttk::label", price_frame.path() + ".label",
                                            {"-text", "Waiting for price data...", "-font", Obj::list({"Arial", 10})});
  price_label.pack();
  panel.price_label = price_label;
  price_labels.insert_or_assign(index_text, price_label);

  const Widget logs_frame =
      Widget::create(ip, "ttk::labelframe", p + ".detail.right.logs", {"-text", "Order Logs", "-padding", 5});
  logs_frame.pack({"-fill", "both", "-expand", true});
  const Widget logs_text = Widget::create(ip, "text", logs_frame.path() + ".text",
                                          {"-height", 6, "-width", 30, "-font", Obj::list({"Arial", 8}), "-state", "disabled"});
  logs_text.pack({"-fill", "both", "-expand", true});
  panel.logs_text = logs_text;
  order_log_widgets.insert_or_assign(index_text, logs_text);

  std::string seed = order_log_position_line(record) + "\n" + order_log_size_line(record) + "\n";
  if (build.active) {
    seed += "Entry Trigger: $" + values[1] + "\n" + "Entry Execute: $" + values[2] + "\n" +
            "Stop-Loss Trigger: $" + values[3] + "\n" + "Stop-Loss Execute: $" + values[4] + "\n" +
            "Strategy is active\n";
  } else {
    seed += "Ready to start strategy\n";
  }
  logs_text.configure({"-state", "normal"});
  logs_text.call("insert", {"end", seed});
  logs_text.configure({"-state", "disabled"});

  ip.call({"grid", "columnconfigure", p + ".detail", 0, "-weight", 2, "-minsize", 400});
  ip.call({"grid", "columnconfigure", p + ".detail", 1, "-weight", 1, "-minsize", 300});
}

// Every write of a field checks the form again (a panel whose form the user fills in).
void TarnwickGUI::arm_form_validation(PositionPanel& panel) {
  const PanelId id = panel.id;
  for (const char* field : kFormFields) {
    panel.fields.at(field).on_write(
        [this, id] {
          if (const auto index = panel_index_for_id(id)) validate_position_configuration(*index);
        },
        panel.path);
  }
}

// The panel is built again in its place: the key's strategy went with its former owner, so the
// new owner's panel is one for a position without a strategy, editable.
void TarnwickGUI::promote_to_owner(int pos_index) {
  const PositionPanel* old = panel_at(pos_index);
  if (!old || !old->read_only) return;
  say("⚠️  Position " + old->key + ": the panel at index " + std::to_string(pos_index) +
      " now owns its strategy");
  destroy_panel(old->id);
  const std::string index_text = std::to_string(pos_index);
  config_frames.erase(pos_index);
  config_widgets.erase(pos_index);
  config_entries.erase(pos_index);
  position_detail_frames.erase(pos_index);
  position_expanded.erase(pos_index);
  price_labels.erase(index_text);
  order_log_widgets.erase(index_text);
  position_control_buttons.erase(index_text);
  if (!build_panel_reporting(pos_index, " for the new owner")) return;
  const auto next = config_frames.upper_bound(pos_index);
  if (next != config_frames.end())
    interp_->call({"pack", "configure", config_frames.at(pos_index).path(), "-before", next->second.path()});
}

// ---------------------------------------------------------------- header and details

std::pair<std::string, std::string> TarnwickGUI::format_pnl_with_color(double pnl_value) {
  return gui::format_pnl_with_color(pnl_value);
}

double TarnwickGUI::calculate_pnl_percentage(double unrealized_pnl, double position, double avg_cost) {
  return gui::calculate_pnl_percentage(unrealized_pnl, position, avg_cost);
}

std::optional<engine::StockPositionRecord> TarnwickGUI::get_stock_position_for_symbol(
    const std::string& symbol) const {
  if (!ib_app) return std::nullopt;
  return ib_app->stock_position(symbol);
}

bool TarnwickGUI::position_has_active_orders(const std::string& symbol, const std::string& option_type,
                                             double strike_price, const std::string& expiry) const {
  return ib_app->has_saved_active_strategy(symbol, option_type, strike_price, expiry);
}

void TarnwickGUI::update_position_status_indicator(int pos_index) {
  const auto entries = config_entries.find(pos_index);
  if (entries == config_entries.end() || !entries->second.contains("header_line1")) return;
  if (pos_index < 0 || static_cast<std::size_t>(pos_index) >= positions_.size()) return;
  const engine::PositionRecord& record = positions_[static_cast<std::size_t>(pos_index)];
  const auto expanded = position_expanded.find(pos_index);
  const bool is_expanded = expanded != position_expanded.end() && expanded->second;
  engine::PositionStatus status{kNoStrategyEmoji, "No strategy"};
  if (ib_app) status = ib_app->get_position_status(base::generate_position_key_from_dict(record));
  entries->second.at("header_line1")
      .configure({"-text", header_line1(is_expanded ? kExpandedArrow : kCollapsedArrow, status.emoji, record)});
  draw_status_mark(entries->second.at("header_line1"), is_expanded ? kExpandedArrow : kCollapsedArrow,
                   status.emoji);
  if (const auto line2 = entries->second.find("header_line2"); line2 != entries->second.end()) {
    const HeaderLine2 second = header_line2(record, get_stock_position_for_symbol(record.symbol));
    line2->second.configure({"-text", second.text, "-foreground", second.color});
  }
  say("📊 Status updated for position " + std::to_string(pos_index) + ": " + status.emoji + " " +
      status.description);
}

void TarnwickGUI::_update_header_arrow(int pos_index, bool collapsed) {
  const auto entries = config_entries.find(pos_index);
  if (entries == config_entries.end() || !entries->second.contains("header_line1")) return;
  if (pos_index < 0 || static_cast<std::size_t>(pos_index) >= positions_.size()) return;
  const engine::PositionRecord& record = positions_[static_cast<std::size_t>(pos_index)];
  const std::string emoji =
      ib_app ? ib_app->get_position_status(base::generate_position_key_from_dict(record)).emoji : kNoStrategyEmoji;
  entries->second.at("header_line1")
      .configure({"-text", header_line1(collapsed ? kCollapsedArrow : kExpandedArrow, emoji, record)});
  draw_status_mark(entries->second.at("header_line1"), collapsed ? kCollapsedArrow : kExpandedArrow, emoji);
  if (const auto line2 = entries->second.find("header_line2"); line2 != entries->second.end()) {
    const HeaderLine2 second = header_line2(record, get_stock_position_for_symbol(record.symbol));
    line2->second.configure({"-text", second.text, "-foreground", second.color});
  }
}

void TarnwickGUI::update_headers_for_symbol(const std::string& symbol) {
  for (std::size_t i = 0; i < positions_.size(); ++i)
    if (positions_[i].symbol == symbol) update_position_status_indicator(static_cast<int>(i));
}

void TarnwickGUI::toggle_position_details(int pos_index) {
  const auto flag = position_expanded.find(pos_index);
  const bool expanded = flag != position_expanded.end() && flag->second;
  const auto detail = position_detail_frames.find(pos_index);
  if (expanded) {
    if (detail != position_detail_frames.end()) interp_->call({"pack", "forget", detail->second.path()});
    position_expanded[pos_index] = false;
    if (config_frames.contains(pos_index)) _update_header_arrow(pos_index, true);
  } else {
    if (detail != position_detail_frames.end())
      detail->second.pack({"-fill", "x", "-expand", true, "-pady", pad(5, 0)});
    position_expanded[pos_index] = true;
    if (config_frames.contains(pos_index)) _update_header_arrow(pos_index, false);
  }
}

// ---------------------------------------------------------------- price and order log boxes

void TarnwickGUI::update_price_display(const std::string& symbol, const engine::LivePrice& prices) {
  const std::string text = "Last: $" + text::fixed(prices.last) + " | Bid: $" + text::fixed(prices.bid) +
                           " | Ask: $" + text::fixed(prices.ask);
  // Every label whose index lies in the list and whose record is on the symbol.
  for (std::size_t i = 0; i < positions_.size(); ++i) {
    if (positions_[i].symbol != symbol) continue;
    if (const auto label = price_labels.find(std::to_string(i)); label != price_labels.end())
      label->second.configure({"-text", text});
  }
}

// Keeps the box to its most recent lines, as many as the engine keeps: the oldest go in batches
// once the box holds a tenth more.
static void trim_log_box(const Widget& box) {
  const std::string end = box.call("index", {"end-1c"}).str();  // lines end with "\n": "lines+1.0"
  const long lines = std::stol(end.substr(0, end.find('.'))) - 1;
  const long kept = static_cast<long>(engine::kOrderLogLinesKept);
  if (lines < kept + kept / 10) return;
  box.call("delete", {"1.0", std::to_string(lines - kept + 1) + ".0"});
}

void TarnwickGUI::update_order_log(int pos_index, const std::string& log_message) {
  const auto found = order_log_widgets.find(std::to_string(pos_index));
  if (found == order_log_widgets.end()) return;
  const Widget& box = found->second;
  box.configure({"-state", "normal"});
  box.call("insert", {"end", log_message + "\n"});
  trim_log_box(box);
  box.call("see", {"end"});
  box.configure({"-state", "disabled"});
}

void TarnwickGUI::clear_order_status_display(int pos_index) {
  if (order_log_widgets.contains(std::to_string(pos_index)))
    update_order_log(pos_index, "--- New Trading Cycle ---");
}

}  // namespace tarnwick::gui
