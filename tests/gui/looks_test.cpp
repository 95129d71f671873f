// What a trader sees, read back from the screen: the header's status marks in their own
// colours, every symbol of the window's texts drawn by an installed font, the wheel that stays
// on the panels, and the smallest window that still shows an open panel whole.
#include <fontconfig/fontconfig.h>
#include <gmock/gmock.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "engine/testing/state_access.h"
#include "support/x11_capture.h"
#include "window_fixture.h"

namespace tarnwick::gui::test {
namespace {

using testing::Capture;
using testing::Rgb;

// Panels of the fixture's broker, sorted: AAPL C 150, AAPL P 140, MSFT P 400.
constexpr int kCall = 0;
constexpr int kPut = 1;
constexpr int kMsft = 2;
const engine::StrategyConfig kMsftHedge = engine::make_strategy_config("1", "390", "389.5", "410", "410.5");

class LooksTest : public WindowTest {
 protected:
  void SetUp() override {
    start_broker();
    open_window();
    ASSERT_TRUE(wait_ready());
    ASSERT_TRUE(pump_until([&] { return gui->panels().size() == 3; }));
  }

  tk::Interp& ip() { return gui->interp(); }
  std::string line1(int i) { return panel(i).header_line1->path(); }
  std::string emoji(int i) {
    return gui->ib_app->get_position_status(*gui->ib_app->get_position_key_from_index(i)).emoji;
  }
  std::optional<engine::PositionState> state(int i) {
    const auto engine_state = gui->ib_app->read_state();
    const engine::PositionState* s = engine_state.position_states().find(*gui->ib_app->get_position_key_from_index(i));
    return s ? std::optional(*s) : std::nullopt;
  }

  // What the screen shows of a widget, once everything is drawn.
  Capture shot(const std::string& path) {
    ip().update();
    pump_for(100ms);
    ip().update();
    const auto capture = testing::capture_window(static_cast<unsigned long>(ip().call({"winfo", "id", path}).to_int()));
    EXPECT_TRUE(capture.has_value()) << path;
    return capture.value_or(Capture{});
  }
  // The screen under the status emoji of a header line: the glyph's cell after the arrow and
  // two blanks, found from the font, not from anything the mark drawing made.
  Capture mark_cell(const std::string& path) {
    const tk::Obj font = ip().call({path, "cget", "-font"});
    const std::string text = ip().call({path, "cget", "-text"}).str();
    const auto measure = [&](const std::string& s) { return static_cast<int>(ip().call({"font", "measure", font, s}).to_int()); };
    const int inset = (static_cast<int>(ip().call({"winfo", "reqwidth", path}).to_int()) - measure(text)) / 2;
    const std::string before = text.substr(0, text.find("  ") + 2);
    const std::string glyph = text.substr(before.size(), text.find(' ', before.size()) - before.size());
    const Capture whole = shot(path);
    return whole.crop(inset + measure(before), 0, measure(glyph), whole.height);
  }
  // A bare label with `text` in `font`, for comparing glyphs.
  Capture glyph_shot(const std::string& text, const char* font = "Arial 10 bold") {
    const std::string path = ".glyph_probe";
    if (ip().call({"winfo", "exists", path}).to_int()) ip().call({"destroy", path});
    ip().call({"ttk::label", path, "-text", text, "-font", font});
    ip().call({"place", path, "-x", 0, "-y", 0});
    ip().call({"raise", path});
    return shot(path);
  }
};

// The average colour of the pixels that are not the background's.
Rgb ink(const Capture& c, Rgb background) {
  long r = 0, g = 0, b = 0, n = 0;
  for (const Rgb& p : c.pixels)
    if (p != background) r += p.r, g += p.g, b += p.b, ++n;
  if (n == 0) return background;
  return {static_cast<int>(r / n), static_cast<int>(g / n), static_cast<int>(b / n)};
}

// The bounding rectangle of the ink of `c` and whether its four edges are all (nearly) inked.
struct InkBox {
  int width = 0, height = 0;
  bool framed = false;
};
InkBox ink_box(const Capture& c, Rgb background) {
  int x0 = c.width, x1 = -1, y0 = c.height, y1 = -1;
  for (int y = 0; y < c.height; ++y)
    for (int x = 0; x < c.width; ++x)
      if (c.at(x, y) != background) x0 = std::min(x0, x), x1 = std::max(x1, x), y0 = std::min(y0, y), y1 = std::max(y1, y);
  if (x1 < x0) return {};
  const auto inked = [&](int n, int of) { return n * 10 >= of * 9; };
  bool framed = true;
  for (int y : {y0, y1}) {
    int n = 0;
    for (int x = x0; x <= x1; ++x) n += c.at(x, y) != background;
    framed = framed && inked(n, x1 - x0 + 1);
  }
  for (int x : {x0, x1}) {
    int n = 0;
    for (int y = y0; y <= y1; ++y) n += c.at(x, y) != background;
    framed = framed && inked(n, y1 - y0 + 1);
  }
  return {x1 - x0 + 1, y1 - y0 + 1, framed};
}

// Whether `c` shows the box that the fonts draw for a character they lack: framed, and of the
// size of `missing`, such a box.
bool is_missing_glyph_box(const Capture& c, const InkBox& missing, Rgb background) {
  const InkBox box = ink_box(c, background);
  return box.framed && std::abs(box.width - missing.width) <= 1 && std::abs(box.height - missing.height) <= 1;
}

TEST_F(LooksTest, TheThreeStatusMarksShowInTheirOwnColoursAndNoneIsAMissingGlyphBox) {
  arm(kCall, kCallHedge);  // entry working: pending
  arm(kPut, kPutHedge);
  sim->fill_order(static_cast<int>(*state(kPut)->entry_order_id()), 129.5);  // stop-loss working: hedged
  arm(kMsft, kMsftHedge);
  sim->cancel_by_user(static_cast<int>(*state(kMsft)->entry_order_id()));  // nothing working: unhedged
  ASSERT_TRUE(pump_until([&] { return emoji(kCall) == "🟢" && emoji(kPut) == "🟡" && emoji(kMsft) == "🔴"; }));
  for (int i : {kCall, kPut, kMsft}) gui->update_position_status_indicator(i);
  // The label's text keeps the engine's emoji byte for byte.
  EXPECT_THAT(ip().call({line1(kPut), "cget", "-text"}).str(), ::testing::StartsWith("▶  🟡 AAPL P"));

  const Rgb background = shot(".").at(2, 2);
  const InkBox missing = ink_box(glyph_shot("\xcd\xb8"), background);  // U+0378, unassigned
  ASSERT_TRUE(missing.framed);
  const Capture pending = mark_cell(line1(kCall));
  const Capture hedged = mark_cell(line1(kPut));
  const Capture unhedged = mark_cell(line1(kMsft));
  ASSERT_GT(pending.width, 4);
  const int cell = pending.width * pending.height;
  EXPECT_GT(pending.differing(hedged), cell / 4);
  EXPECT_GT(pending.differing(unhedged), cell / 4);
  EXPECT_GT(hedged.differing(unhedged), cell / 4);
  const Rgb green = ink(pending, background), yellow = ink(hedged, background), red = ink(unhedged, background);
  EXPECT_TRUE(green.g > green.r + 40 && green.g > green.b + 40) << green.r << "," << green.g << "," << green.b;
  EXPECT_TRUE(yellow.r > yellow.b + 80 && yellow.g > yellow.b + 80) << yellow.r << "," << yellow.g << "," << yellow.b;
  EXPECT_TRUE(red.r > red.g + 80 && red.r > red.b + 80) << red.r << "," << red.g << "," << red.b;
  for (const Capture* mark : {&pending, &hedged, &unhedged})
    EXPECT_FALSE(is_missing_glyph_box(*mark, missing, background));

  // Collapsing and opening the panel, a pause: the mark follows its header.
  gui->toggle_position_details(kCall);
  EXPECT_EQ(mark_cell(line1(kCall)).differing(pending), 0);
  gui->pause_position(kCall);
  ASSERT_TRUE(pump_until([&] { return emoji(kCall) == "⚪"; }));
  gui->update_position_status_indicator(kCall);
  const Rgb paused = ink(mark_cell(line1(kCall)), background);
  EXPECT_TRUE(std::abs(paused.r - paused.g) < 40 && std::abs(paused.g - paused.b) < 40);
}

// What the eye calls the ink of a mark.
enum class Hue { kGreen, kYellow, kRed, kGrey };
void PrintTo(Hue hue, std::ostream* out) {
  *out << (hue == Hue::kGreen ? "green" : hue == Hue::kYellow ? "yellow" : hue == Hue::kRed ? "red" : "grey");
}
Hue hue_of(Rgb c) {
  if (c.r > c.g + 80 && c.r > c.b + 80) return Hue::kRed;
  if (c.r > c.b + 80 && c.g > c.b + 80) return Hue::kYellow;
  if (c.g > c.r + 40 && c.g > c.b + 40) return Hue::kGreen;
  return Hue::kGrey;
}

// One panel walked through every state its strategy can take, each step from the one before,
// so that the mark is drawn over whatever the last state drew: the header's emoji, the status
// line on the console and the colour on the screen follow the state each time. Held comes
// after hedged with the stop-loss still remembered among the open orders, as a strategy held
// after a reconnection keeps it: held is red all the same.
TEST_F(LooksTest, TheMarkFollowsEveryStateOverWhateverWasDrawnBefore) {
  const Rgb background = shot(".").at(2, 2);
  const engine::PositionKey key = *gui->ib_app->get_position_key_from_index(kPut);
  const auto set_held = [&](bool held) {
    engine::testing::StateAccess::with_state_for_testing(*gui->ib_app, [&](engine::testing::StateAccess& s) {
      if (held) s.position_state(key).held("its orders' fate is unknown");
      else s.position_state(key).hold_lifted();
    });
  };
  struct Step {
    const char* what;
    std::function<void()> act;
    const char* emoji;
    const char* description;
    Hue hue;
  };
  const std::vector<Step> steps = {
      {"none", [] {}, "⚪", "No strategy", Hue::kGrey},
      {"pending", [&] { arm(kPut, kPutHedge); }, "🟢", "Entry order pending", Hue::kGreen},
      {"hedged", [&] { sim->fill_order(static_cast<int>(*state(kPut)->entry_order_id()), 129.5); }, "🟡",
       "Position hedged - stop-loss active", Hue::kYellow},
      {"held", [&] { set_held(true); }, "🔴", "Held - nothing placed, see the order log", Hue::kRed},
      {"hedged again", [&] { set_held(false); }, "🟡", "Position hedged - stop-loss active", Hue::kYellow},
      // The user cancels the stop-loss in TWS: its shares are bare, and the strategy is held.
      {"unprotected", [&] { sim->cancel_by_user(static_cast<int>(*state(kPut)->exit_order_id())); }, "🔴",
       "Held - nothing placed, see the order log", Hue::kRed},
      {"paused", [&] { gui->pause_position(kPut); }, "⚪",
       "Paused - 100 AAPL shares without a stop-loss - Resume protects them", Hue::kGrey},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.act();
    ASSERT_TRUE(pump_until([&] { return emoji(kPut) == step.emoji; })) << emoji(kPut);
    gui->update_position_status_indicator(kPut);
    EXPECT_THAT(ip().call({line1(kPut), "cget", "-text"}).str(), ::testing::StartsWith(std::string("▶  ") + step.emoji));
    const std::string out = console();
    const std::string prefix = "📊 Status updated for position 1: ";
    const std::size_t last = out.rfind(prefix);
    ASSERT_NE(last, std::string::npos);
    EXPECT_EQ(out.substr(last + prefix.size(), out.find('\n', last) - last - prefix.size()),
              std::string(step.emoji) + " " + step.description);
    const Rgb drawn = ink(mark_cell(line1(kPut)), background);
    EXPECT_EQ(hue_of(drawn), step.hue) << drawn.r << "," << drawn.g << "," << drawn.b;
  }

  // The controls write the header's short form over a yellow mark (Resume protected the held
  // shares again) while the strategy is held: no disc where the short form has no dot, the
  // held red where it has one.
  gui->resume_position(kPut);
  ASSERT_TRUE(pump_until([&] { return emoji(kPut) == "🟡"; })) << emoji(kPut);
  gui->update_position_status_indicator(kPut);
  ASSERT_EQ(hue_of(ink(mark_cell(line1(kPut)), background)), Hue::kYellow);
  set_held(true);
  gui->update_position_controls(kPut, true);
  EXPECT_THAT(ip().call({line1(kPut), "cget", "-text"}).str(), ::testing::StartsWith("▶  AAPL P"));
  EXPECT_EQ(hue_of(ink(mark_cell(line1(kPut)), background)), Hue::kGrey);
  gui->update_position_controls(kPut, false);
  EXPECT_THAT(ip().call({line1(kPut), "cget", "-text"}).str(), ::testing::StartsWith("▶  ● AAPL P"));
  EXPECT_EQ(hue_of(ink(mark_cell(line1(kPut)), background)), Hue::kRed);
}

// The code points of UTF-8 `text`, without the emoji variation selector, which draws nothing.
std::vector<FcChar32> code_points(const std::string& text) {
  std::vector<FcChar32> out;
  const auto* bytes = reinterpret_cast<const FcChar8*>(text.data());
  int left = static_cast<int>(text.size());
  while (left > 0) {
    FcChar32 c = 0;
    const int used = FcUtf8ToUcs4(bytes, &c, left);
    if (used <= 0) break;
    if (c != 0xFE0F) out.push_back(c);
    bytes += used;
    left -= used;
  }
  return out;
}

// Whether an installed font carries the code point `c`.
bool some_font_carries(FcChar32 c) {
  FcCharSet* set = FcCharSetCreate();
  FcCharSetAddChar(set, c);
  FcPattern* pattern = FcPatternCreate();
  FcPatternAddCharSet(pattern, FC_CHARSET, set);
  FcObjectSet* fields = FcObjectSetBuild(FC_FAMILY, nullptr);
  FcFontSet* fonts = FcFontList(nullptr, pattern, fields);
  const bool carried = fonts && fonts->nfont > 0;
  if (fonts) FcFontSetDestroy(fonts);
  FcObjectSetDestroy(fields);
  FcPatternDestroy(pattern);
  FcCharSetDestroy(set);
  return carried;
}

// Every symbol the window writes into its labels, status text, order logs and boxes: a font
// carries it, and what the screen shows of it is ink, not the box of a missing glyph.
TEST_F(LooksTest, EverySymbolOfTheWindowsTextsIsDrawnByAFont) {
  const Rgb background = shot(".").at(2, 2);
  const char* symbols[] = {"🟢", "🟡", "🔴", "⚪", "📊", "🎉", "✅", "❌", "⚠️", "🔗", "🔄", "🔁", "📋", "⛔",
                           "●", "🔔", "📝", "🏗️", "▼", "▶", "⏳", "≥", "≤", "•", "±", "🧹", "🚫", "🔎", "📭",
                           "📍", "📌", "🏢", "🎯", "➖", "➕", "→", "×"};
  for (const char* symbol : symbols)
    for (FcChar32 c : code_points(symbol)) EXPECT_TRUE(some_font_carries(c)) << symbol << " U+" << std::hex << c;
  for (const char* font : {"Arial 10 bold", "Arial 8"}) {
    // The reference: an unassigned code point, which no font carries, draws as a box.
    const Capture unassigned = glyph_shot("\xcd\xb8", font);  // U+0378
    for (const char* symbol : symbols) {
      const Capture drawn = glyph_shot(symbol, font);
      EXPECT_NE(ink(drawn, background), background) << symbol << " in " << font << " draws nothing";
      EXPECT_GT(drawn.differing(unassigned), 0) << symbol << " in " << font;
    }
  }
}

// ---------------------------------------------------------------- the wheel

class WheelTest : public LooksTest {
 protected:
  // The canvas y at the top of the view: 0 shows the first panel's top.
  long long view_top() { return static_cast<long long>(gui->config_canvas->call("canvasy", {0}).to_double()); }
  long long hidden_below() {
    ip().update();
    return gui->config_frame->winfo("height").to_int() - view_top() - gui->config_canvas->winfo("height").to_int();
  }
  // Turns the wheel `times` over `path`: the X11 buttons and the MouseWheel event both.
  void wheel(const std::string& path, bool up, int times) {
    for (int n = 0; n < times; ++n) {
      ip().call({"event", "generate", path, up ? "<Button-4>" : "<Button-5>"});
      ip().call({"event", "generate", path, "<MouseWheel>", "-delta", up ? 120 : -120});
    }
    ip().update();
  }
  std::vector<std::string> wheel_targets() {
    return {gui->config_canvas->path(), line1(kCall), details(kPut).entries.at("entry_trigger").path(),
            details(kMsft).logs_text.path()};
  }
};

TEST_F(WheelTest, PanelsThatFitDoNotMove) {
  ip().update();
  for (const std::string& target : wheel_targets()) {
    wheel(target, true, 3);
    EXPECT_EQ(view_top(), 0) << target;
    wheel(target, false, 3);
    EXPECT_EQ(view_top(), 0) << target;
  }
}

TEST_F(WheelTest, TheWheelStopsAtTheFirstAndTheLastPanel) {
  gui->root().geometry("1000x500");
  for (int i : {kCall, kPut, kMsft}) gui->toggle_position_details(i);
  ip().update();
  ASSERT_GT(hidden_below(), 100);
  for (const std::string& target : wheel_targets()) {
    wheel(target, true, 40);
    EXPECT_EQ(view_top(), 0) << target;  // no band above the first panel
    wheel(target, false, 200);
    EXPECT_GT(view_top(), 0) << target;
    EXPECT_EQ(hidden_below(), 0) << target;  // the last panel's bottom at the view's bottom, no band below
  }
  // Scrolled to the bottom, the panels close and all fit again: they stand at the top.
  for (int i : {kCall, kPut, kMsft}) gui->toggle_position_details(i);
  ip().update();
  EXPECT_EQ(view_top(), 0);
  wheel(gui->config_canvas->path(), false, 3);
  EXPECT_EQ(view_top(), 0);
}

// ---------------------------------------------------------------- the smallest window

class SmallestWindowTest : public LooksTest {
 protected:
  // Every widget under `top` that the window shows less of than it asks for, or that lies
  // outside `view` (a widget's path) or the window.
  std::vector<std::string> clipped_under(const std::string& top, const std::string& view) {
    const auto at = [&](const std::string& path, const char* what) { return ip().call({"winfo", what, path}).to_int(); };
    const long long left = at(view, "rootx"), upper = at(view, "rooty");
    const long long right = std::min(left + at(view, "width"), at(".", "rootx") + at(".", "width"));
    const long long bottom = std::min(upper + at(view, "height"), at(".", "rooty") + at(".", "height"));
    std::vector<std::string> clipped;
    std::vector<std::string> walk{top};
    while (!walk.empty()) {
      const std::string path = walk.back();
      walk.pop_back();
      for (const tk::Obj& child : ip().call({"winfo", "children", path}).elements()) walk.push_back(child.str());
      if (!at(path, "ismapped") || path.ends_with(".mark")) continue;
      const std::string type = ip().call({"winfo", "class", path}).str();
      if (type == "TFrame" || type == "Frame" || type == "TSeparator" || type == "Canvas" || type == "TScrollbar")
        continue;
      const long long x = at(path, "rootx"), y = at(path, "rooty"), w = at(path, "width"), h = at(path, "height");
      if (x < left || y < upper || x + w > right || y + h > bottom || w < at(path, "reqwidth") ||
          h < at(path, "reqheight"))
        clipped.push_back(type + " " + path + " " + std::to_string(w) + "x" + std::to_string(h) + " of " +
                          std::to_string(at(path, "reqwidth")) + "x" + std::to_string(at(path, "reqheight")));
    }
    return clipped;
  }
  // The open panel at `i`, scrolled to the top of the panel area.
  std::vector<std::string> clipped_in_panel(int i) {
    const std::string container = panel(i).container_frame->path();
    ip().update();
    const double frame_height = static_cast<double>(gui->config_frame->winfo("height").to_int());
    gui->config_canvas->call("yview", {"moveto", static_cast<double>(ip().call({"winfo", "y", container}).to_int()) / frame_height});
    ip().update();
    return clipped_under(container, gui->config_canvas->path());
  }
  std::vector<std::string> clipped_in_top_bar() {
    ip().update();
    return clipped_under(".main.status", ".");
  }
};

// The texts as long as a trader meets them: four-digit prices, a field's error message, a
// status message longer than the window is wide.
TEST_F(SmallestWindowTest, TheWindowIsShownWholeAtTheSmallestSize) {
  arm(kCall, kCallHedge);
  gui->update_position_status_indicator(kCall);
  for (int i : {kCall, kPut}) gui->toggle_position_details(i);  // one with Pause/Resume, one with Start
  gui->update_price_display("AAPL", {.bid = 1234.56, .ask = 1235.78, .last = 1234.99});
  panel(kPut).fields.at("sl_exec").set("139");  // below its stop: the field says why
  ASSERT_FALSE(details(kPut).error_labels.at("sl_exec").cget("-text").str().empty());
  gui->update_status("⚠️ The strategy file could not be read: orders 12, 13 of an earlier run still work at the "
                     "broker for AAPL_C_150.00_20261218, AAPL_P_140.00_20261218 - cancel them in TWS, then Start");
  const std::vector<tk::Obj> minimum = gui->root().wm("minsize").elements();
  ASSERT_EQ(minimum.size(), 2u);
  gui->root().geometry("400x300");  // smaller than allowed: the window keeps its minimum
  ip().update();
  EXPECT_EQ(gui->root().winfo("width").to_int(), minimum[0].to_int());
  EXPECT_EQ(gui->root().winfo("height").to_int(), minimum[1].to_int());
  EXPECT_THAT(clipped_in_top_bar(), ::testing::IsEmpty());
  for (int i : {kCall, kPut}) EXPECT_THAT(clipped_in_panel(i), ::testing::IsEmpty()) << "panel " << i;

  // Far narrower and lower, the same checks find what does not fit.
  gui->root().wm("minsize", {1, 1});
  gui->root().geometry("700x" + std::to_string(minimum[1].to_int()));
  EXPECT_THAT(clipped_in_panel(kPut), ::testing::Not(::testing::IsEmpty()));
  gui->root().geometry(std::to_string(minimum[0].to_int()) + "x300");
  EXPECT_THAT(clipped_in_panel(kPut), ::testing::Not(::testing::IsEmpty()));
}

}  // namespace
}  // namespace tarnwick::gui::test
