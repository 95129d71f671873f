// The position panels: building one panel's header and form state, its header texts and their
// refreshes, opening and closing its details, the panels' identity and their teardown. The
// detail area itself is made in tarnwick_gui_panel_details.cpp.
#include <algorithm>
#include <cmath>
#include <cstdlib>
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
  const PositionPanel* panel = panels_.find(id);
  if (!panel) return std::nullopt;
  return panel->index;
}

const PositionPanel* TarnwickGUI::panel_by_id(PanelId id) const { return panels_.find(id); }

const PositionPanel* TarnwickGUI::panel_at(int pos_index) const { return panels_.at(pos_index); }

PositionPanel& TarnwickGUI::panel_or_throw(int pos_index) {
  PositionPanel* panel = panels_.at(pos_index);
  if (!panel) throw std::out_of_range("no position panel at index " + std::to_string(pos_index));
  return *panel;
}

const PanelDetails& TarnwickGUI::panel_details(int pos_index) { return details_of(panel_or_throw(pos_index)); }

std::string TarnwickGUI::panel_command(int pos_index, std::function<void(int)> action) {
  const PositionPanel& panel = panel_or_throw(pos_index);
  const PanelId id = panel.id;
  return interp_->add_callback(
      [this, id, action = std::move(action)] {
        const PositionPanel* now = panel_by_id(id);
        if (!now || now->read_only) return;
        action(now->index);
      },
      panel.path);
}

// The binding tag that a panel header's widgets carry: a click on any of them opens or closes the
// panel. One tag for all of them, and no binding per widget: Tk's teardown of a widget looks
// through every binding there is, so that per-widget bindings made a rebuild's teardown grow
// with the square of the panels.
constexpr const char* kPanelHeaderTag = "TarnwickPanelHeader";

// Gives the widget the header's click, after its own tag, and the hand cursor.
static void add_header_click(const Widget& widget) {
  tk::Interp& ip = widget.interp();
  std::vector<Obj> tags = ip.call({"bindtags", widget.path()}).elements();
  if (std::none_of(tags.begin(), tags.end(), [](const Obj& t) { return t.str() == kPanelHeaderTag; })) {
    tags.insert(tags.begin() + 1, Obj(kPanelHeaderTag));
    ip.call({"bindtags", widget.path(), Obj::list(tags)});
  }
  widget.configure({"-cursor", "hand2"});
}

// A panel's widget's path names its panel: "<panel area>.p<id>...".
std::optional<PanelId> TarnwickGUI::panel_id_in_path(const std::string& path) const {
  const std::string prefix = config_frame->path() + ".p";
  if (path.rfind(prefix, 0) != 0) return std::nullopt;
  return static_cast<PanelId>(std::strtoull(path.c_str() + prefix.size(), nullptr, 10));
}

void TarnwickGUI::create_panel_header_click() {
  const std::string click = interp_->add_command(
      [this](tk::CommandArgs args) {
        if (const auto id = panel_id_in_path(args[0].str()))
          if (const auto index = panel_index_for_id(*id)) toggle_position_details(*index);
        return Obj();
      },
      ".");
  interp_->call({"bind", kPanelHeaderTag, "<Button-1>", Obj::list({click, "%W"}).str()});
}

void TarnwickGUI::destroy_panel(PanelId id) {
  const PositionPanel* panel = panels_.find(id);
  if (!panel) return;
  // The widgets first: they drop their hold on the variables, and the panel's commands (its
  // bindings, buttons and traces) are deleted with them; then the variables and their traces.
  if (interp_->window_exists()) {
    Widget container(*interp_, panel->path);
    if (container.exists()) container.destroy();
    else interp_->release_commands_of(panel->path);
    for (const auto& [name, variable] : panel->fields) variable.unset();
  }
  panels_.forget(id);
}

// ---------------------------------------------------------------- building a panel

TarnwickGUI::PanelBuild TarnwickGUI::panel_build(int pos_index) const {
  PanelBuild build;
  build.pos_index = pos_index;
  build.record = positions_.at(static_cast<std::size_t>(pos_index));
  const engine::PositionRecord& record = build.record;
  build.key = base::generate_position_key(record.symbol, record.right, record.strikePrice, record.expiry);
  const auto owner = position_key_to_index_.find(build.key);
  build.read_only = owner != position_key_to_index_.end() && owner->second != pos_index;
  // A strategy the engine runs for the key makes its owner's panel active too, whether or not
  // the file holds an order of it yet (a new cycle's entry not yet reported, say).
  build.active = position_has_active_orders(record.symbol, record.right, record.strikePrice, record.expiry) ||
                 (!build.read_only && ib_app && ib_app->has_position_state(build.key));
  return build;
}

void TarnwickGUI::create_config_for_position(int pos_index) {
  if (panel_fault_) panel_fault_(pos_index);
  PanelBuild build = panel_build(pos_index);
  const PanelId id = ++last_panel_id_;
  const std::string path = config_frame->path() + ".p" + std::to_string(id);
  if (build.read_only) {
    say("⚠️  Position " + build.key + " is listed twice: the panel at index " + std::to_string(pos_index) +
        " is read-only; its strategy belongs to the panel at index " +
        std::to_string(position_key_to_index_.at(build.key)));
  }
  const Widget container = plain_frame(path);
  // At the bottom of the panel area: just after the panel before it, when there is one (Tk finds
  // the end of the area's list by walking it, which made a rebuild's packing grow with the square
  // of the panels).
  const PositionPanel* before = panels_.at(pos_index - 1);
  if (before && before->container_frame) {
    container.pack({"-fill", "x", "-pady", 0, "-padx", 5, "-after", before->container_frame->path()});
  } else {
    container.pack({"-fill", "x", "-pady", 0, "-padx", 5});
  }
  // A panel left at this index by an earlier build is forgotten; its widgets stay.
  PositionPanel& panel = panels_.place(pos_index, id);
  panel.key = build.key;
  panel.active = build.active;
  panel.read_only = build.read_only;
  panel.expanded = build.active;
  panel.form_editable = !build.active && !build.read_only;
  panel.path = path;
  panel.container_frame = container;

  build_panel_header(panel, build);
  make_form_variables(panel, build);
  _bind_mousewheel_to_widget(container);
  // An active panel opens expanded; any other makes its details when it is first opened.
  if (panel.expanded) details_of(panel).detail_frame.pack({"-fill", "x", "-expand", true, "-pady", pad(8, 8)});
  if (!build.active && !build.read_only) arm_form_validation(panel);
}

void TarnwickGUI::build_panel_header(PositionPanel& panel, const PanelBuild& build) {
  const Widget header = plain_frame(panel.path + ".header");
  panel.header_frame = header;
  header.pack({"-fill", "x", "-pady", pad(8, 0)});
  add_header_click(header);
  const Widget content = plain_frame(panel.path + ".header.content");
  panel.header_content_frame = content;
  content.pack({"-side", "left", "-fill", "x", "-expand", true, "-padx", 5});
  add_header_click(content);
  build_header_lines(panel, build);
  Widget::create(*interp_, "ttk::separator", panel.path + ".separator", {"-orient", "horizontal"})
      .pack({"-fill", "x", "-pady", pad(4, 0)});
}

void TarnwickGUI::build_header_lines(PositionPanel& panel, const PanelBuild& build) {
  tk::Interp& ip = *interp_;
  const std::string content = panel.path + ".header.content";
  const engine::PositionRecord& record = build.record;
  const std::string emoji = ib_app ? ib_app->get_position_status(build.key).emoji : kNoStrategyEmoji;
  const std::string arrow = build.active ? kExpandedArrow : kCollapsedArrow;
  const Widget line1 =
      Widget::create(ip, "ttk::label", content + ".line1",
                     {"-text", header_line1(arrow, emoji, record), "-font", Obj::list({"Arial", 10, "bold"})});
  panel.header_line1 = line1;
  line1.pack({"-side", "top", "-anchor", "w"});
  add_header_click(line1);
  redraw_status_mark(panel, arrow, emoji);
  const HeaderLine2 second = header_line2(record, get_stock_position_for_symbol(record.symbol));
  const Widget line2 = Widget::create(
      ip, "ttk::label", content + ".line2",
      {"-text", second.text, "-font", Obj::list({"Arial", 9}), "-foreground", second.color});
  panel.header_line2 = line2;
  panel.line2_shown = second;
  line2.pack({"-side", "top", "-anchor", "w"});
  add_header_click(line2);
  draw_chart_mark(line2);
}

// The five texts of the strategy form (a saved strategy's settings on a panel built active, the
// defaults otherwise) in their variables, and the order log's opening lines.
void TarnwickGUI::make_form_variables(PositionPanel& panel, const PanelBuild& build) {
  const engine::PositionRecord& record = build.record;
  std::array<std::string, 5> values;  // in field order
  if (build.active) {
    const auto saved = ib_app->saved_strategy(record.symbol, record.right, record.strikePrice, record.expiry);
    auto merged = merged_saved_config(saved);
    // The settings of the strategy the engine runs are the ones its orders carry.
    if (const auto state = ib_app->position_state(build.key))
      for (const auto& [name, value] : state->config.texts()) merged[name] = value;
    for (std::size_t row = 0; row < 5; ++row) {
      const auto found = merged.find(kFormFields[row]);
      values[row] = found != merged.end() ? found->second
                    : row == 0           ? contract_count_text(record.position)
                                         : std::string();
    }
  } else {
    values = default_form_values(record);
  }
  for (std::size_t row = 0; row < 5; ++row) {
    const std::string field = kFormFields[row];
    panel.fields.insert_or_assign(
        field, tk::Variable::create(*interp_, "panel" + std::to_string(panel.id) + "_" + field, values[row]));
  }
  std::string seed = order_log_position_line(record) + "\n" + order_log_size_line(record) + "\n";
  if (build.active) {
    seed += "Entry Trigger: $" + values[1] + "\n" + "Entry Execute: $" + values[2] + "\n" +
            "Stop-Loss Trigger: $" + values[3] + "\n" + "Stop-Loss Execute: $" + values[4] + "\n" +
            standing_line(strategy_standing(build.pos_index)) + "\n";
  } else {
    seed += "Ready to start strategy\n";
  }
  panel.pending_log.append(seed);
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
  if (!build_panel_reporting(pos_index, " for the new owner")) return;
  for (const int later : panels_.indexes()) {
    if (later <= pos_index) continue;
    interp_->call({"pack", "configure", panel_at(pos_index)->path, "-before", panel_at(later)->path});
    break;
  }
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

void TarnwickGUI::write_header_line1(PositionPanel& panel, std::string text, const std::string& arrow,
                                     const std::string& emoji) {
  if (gathering_ > 0) {
    panel.line1_gathered = PositionPanel::HeaderLine1{std::move(text), arrow, emoji};
    gather_writes_of(panel);
    return;
  }
  show_header_line1(panel, text, arrow, emoji);
}

void TarnwickGUI::show_header_line1(PositionPanel& panel, const std::string& text, const std::string& arrow,
                                    const std::string& emoji) {
  panel.line1_gathered.reset();
  panel.header_line1->configure_if_changed("-text", text);
  redraw_status_mark(panel, arrow, emoji);
}

void TarnwickGUI::redraw_status_mark(PositionPanel& panel, const std::string& arrow, const std::string& emoji) {
  // A click on the disc is the line's (it carries the line's tags).
  if (marks_->draw(*panel.header_line1, panel.mark, arrow, emoji))
    add_header_click(Widget(*interp_, panel.header_line1->path() + ".mark"));
}

void TarnwickGUI::update_position_status_indicator(int pos_index) {
  PositionPanel* panel = panels_.at(pos_index);
  if (!panel || !panel->header_line1) return;
  if (pos_index < 0 || static_cast<std::size_t>(pos_index) >= positions_.size()) return;
  const engine::PositionRecord& record = positions_[static_cast<std::size_t>(pos_index)];
  const std::string arrow = panel->expanded ? kExpandedArrow : kCollapsedArrow;
  engine::PositionStatus status{kNoStrategyEmoji, "No strategy"};
  if (ib_app) status = ib_app->get_position_status(base::generate_position_key_from_dict(record));
  write_header_lines(*panel, record, arrow, status.emoji);
  say("📊 Status updated for position " + std::to_string(pos_index) + ": " + status.emoji + " " +
      status.description);
}

void TarnwickGUI::_update_header_arrow(int pos_index, bool collapsed) {
  PositionPanel* panel = panels_.at(pos_index);
  if (!panel || !panel->header_line1) return;
  if (pos_index < 0 || static_cast<std::size_t>(pos_index) >= positions_.size()) return;
  const engine::PositionRecord& record = positions_[static_cast<std::size_t>(pos_index)];
  const std::string emoji =
      ib_app ? ib_app->get_position_status(base::generate_position_key_from_dict(record)).emoji : kNoStrategyEmoji;
  const std::string arrow = collapsed ? kCollapsedArrow : kExpandedArrow;
  write_header_lines(*panel, record, arrow, emoji);
}

void TarnwickGUI::write_header_lines(PositionPanel& panel, const engine::PositionRecord& record,
                                     const std::string& arrow, const std::string& emoji) {
  write_header_line1(panel, header_line1(arrow, emoji, record), arrow, emoji);
  if (panel.header_line2) write_header_line2(panel, header_line2(record, get_stock_position_for_symbol(record.symbol)));
}

void TarnwickGUI::write_header_line2(PositionPanel& panel, HeaderLine2 line) {
  if (gathering_ > 0) {
    panel.line2_gathered = std::move(line);
    gather_writes_of(panel);
    return;
  }
  show_header_line2(panel, line);
}

void TarnwickGUI::show_header_line2(PositionPanel& panel, const HeaderLine2& line) {
  panel.line2_gathered.reset();
  if (!panel.header_line2) return;
  const Widget& label = *panel.header_line2;
  const bool text_changed = line.text != panel.line2_shown.text;
  if (text_changed) label.configure({"-text", line.text});
  if (line.color != panel.line2_shown.color) label.configure({"-foreground", line.color});
  panel.line2_shown = line;
  if (text_changed) draw_chart_mark(label);
}

void TarnwickGUI::update_headers_for_symbol(const std::string& symbol) {
  for (std::size_t i = 0; i < positions_.size(); ++i)
    if (positions_[i].symbol == symbol) update_position_status_indicator(static_cast<int>(i));
}

// An index without a panel changes nothing.
void TarnwickGUI::toggle_position_details(int pos_index) {
  PositionPanel* panel = panels_.at(pos_index);
  if (!panel) return;
  if (panel->expanded) {
    if (panel->details) interp_->call({"pack", "forget", panel->details->detail_frame.path()});
    panel->expanded = false;
    _update_header_arrow(pos_index, true);
  } else {
    details_of(*panel).detail_frame.pack({"-fill", "x", "-expand", true, "-pady", pad(5, 0)});
    panel->expanded = true;
    _update_header_arrow(pos_index, false);
  }
}

}  // namespace tarnwick::gui
