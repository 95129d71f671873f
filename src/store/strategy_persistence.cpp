/*
 * Keeps the saved strategies as one JSON document in memory and rewrites the whole state file
 * after a change. The constructor loads the document; the save, remove and mark methods find their
 * place by symbol, right, strike key and expiry, edit it there, and pass the new text to
 * save_document_text(), which writes at once or hands the bytes to a background writer. Lookups
 * read only the document in memory, so they see a change even if its write failed or is still
 * waiting. Nothing here locks the document, so calls must not overlap with a change to it.
 */
#include "store/strategy_persistence.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <limits>
#include <utility>

#include "base/file_utils.h"
#include "base/text_format.h"
#include "store/state_file.h"
#include "store/strike_key.h"

namespace tarnwick::store {

namespace {

// The file holds the platform's text line ends.
std::string file_bytes(const std::string& text) {
#if defined(_WIN32)
  std::string out;
  // Reserves an eighth more than the text for the added '\r': 800 characters reserve 900, room for
  // 100 line breaks. More breaks than that only cost a reallocation.
  out.reserve(text.size() + text.size() / 8);
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
#else
  return text;
#endif
}

// "AAPL C $150.0 20240119": how the store's lines name a position.
std::string position_words(const std::string& symbol, const std::string& option_type,
                           const std::string& strike, const std::string& expiry) {
  return symbol + " " + option_type + " $" + strike + " " + expiry;
}

// The identity by which positions and saved strategies are matched, such as
// "AAPL:C:150.0:20240119". The strike goes through strike_key() on both sides, so the same number
// gives the same text.
std::string combination_key(const std::string& symbol, const std::string& right, double strike,
                            const std::string& expiry) {
  return symbol + ":" + right + ":" + strike_key(strike) + ":" + expiry;
}

// A level of the walked document; the file's check makes every level an object, so
// this fails only for a document that was never checked.
const Json& level_object(const Json& level) {
  if (!level.is_object())
    throw DocumentError(std::string("strategy state level is ") + level.type_name() +
                        ", not an object");
  return level;
}
Json& level_object(Json& level) {
  // Without the cast this overload would call itself without end; the const one does the check.
  level_object(static_cast<const Json&>(level));
  return level;
}

text::Value config_value(const ConfigMap& config) {
  text::Value::Map members;
  for (const auto& [name, value] : config)
    members.emplace_back(text::Value(name), text::Value(value));
  return text::Value(std::move(members));
}

text::Value strategy_info_value(const StrategyInfo& info) {
  // Built pair by pair: GCC 12 takes the values of a braced list for ones it cannot see set.
  text::Value::Map map;
  map.reserve(6);
  map.emplace_back("symbol", info.symbol);
  map.emplace_back("option_type", info.option_type);
  map.emplace_back("strike_price", info.strike_price);
  map.emplace_back("expiry", info.expiry);
  map.emplace_back("order_type", info.order_type);
  map.emplace_back("config", config_value(info.config));
  return text::Value(std::move(map));
}

}  // namespace

StrategyPersistence::StrategyPersistence(std::optional<std::string> file_path,
                                         std::ostream& console)
    : console_(console) {
  std::string path = file_path ? std::move(*file_path) : base::get_strategy_file_path();
  say("🏗️ INITIALIZING StrategyPersistence with file: " + path);
  // file_path_ must be set before load_state(), which reads it. If load_state() throws, no object
  // comes into being, so nothing can save over a file that could not be opened.
  file_path_ = std::move(path);
  state_ = load_state();
  say("🎯 INITIALIZATION COMPLETE: State has " + std::to_string(state_.size()) + " symbols");
  say("📊 INITIAL STATE: " + document_text(state_));
}

void StrategyPersistence::say(const std::string& line) const { console_ << line << '\n'; }

// Has three ends: a missing file gives an empty document, a file that reads but does not parse
// gives an empty document with unreadable_file_on_disk_ and load_error_ set, and any other read
// failure throws. An empty state_ alone therefore does not tell a first run from a damaged file;
// the flags do.
Json StrategyPersistence::load_state() {
  say("📂 LOADING STATE: Checking " + file_path_);
  std::string bytes;
  try {
    bytes = read_whole_file(file_path_);
  } catch (const FileError& e) {
    // Only a file that is not there means no strategies; one that cannot be opened (or a
    // path that cannot be looked at) may hold them, and nothing may be written over it.
    if (e.error_number() == ENOENT) {
      say("📄 FILE NOT FOUND: " + file_path_ + " - starting with empty state");
      missing_at_load_ = true;
      return Json::object();
    }
    say(std::string("❌ Error loading strategy state: ") + e.what());
    throw StrategyFileUnopenable(e.error_number(), file_path_);
  }
  try {
    Json document = parse_document(bytes);
    say("✅ STATE LOADED: Found " + std::to_string(document.size()) + " symbols");
    say("📊 LOADED CONTENT: " + document_text(document));
    return document;
  } catch (const DocumentError& e) {
    say(std::string("❌ Error loading strategy state: ") + e.what());
    unreadable_file_on_disk_ = true;
    load_error_ = e.what();
  }
  return Json::object();
}

void StrategyPersistence::save_state() { save_document_text(document_text(state_)); }

void StrategyPersistence::save_document_text(const std::string& text) {
  // Both counters rise before anything can fail, so a failed save uses up its number too.
  ++generation_;
  const std::uint64_t number = ++saves_;
  try {
    say("📝 SAVING STATE: Writing to " + file_path_);
    say("📊 STATE CONTENT: " + text);
    if (unreadable_file_on_disk_) {
      // The unreadable file may still hold strategies worth repairing by hand.
      if (path_exists(file_path_)) {
        // Done in the calling thread even when there is a background writer, so the copy is
        // finished before the new bytes are handed on.
        const std::string aside = keep_unreadable_copy(file_path_, std::time(nullptr));
        say("⚠️ UNREADABLE STATE KEPT: " + file_path_ + " could not be loaded; copied to " +
            aside + " before replacing it");
      }
      // Reached only when the copy was made or no file is left to copy. If the copy throws, the
      // mark stays and the file is not replaced, so the next save tries the copy first again.
      unreadable_file_on_disk_ = false;
    }
  } catch (const std::exception& e) {
    const auto* file_error = dynamic_cast<const FileError*>(&e);
    report_save({number, false, std::string("❌ ERROR saving strategy state: ") + e.what(), e.what(),
                 file_error ? file_error->reason() : e.what()});
    return;
  }
  // With a writer the outcome comes later, through the callback made in write_behind(); without
  // one the file is replaced before this call returns and report_save() tells the result.
  if (writer_) {
    writer_->write(file_path_, file_bytes(text), number);
    return;
  }
  report_save(StateFileWriter::replace_and_report(file_path_, file_bytes(text), number));
}

void StrategyPersistence::report_save(const SaveOutcome& outcome) const {
  say(outcome.line);
  if (watcher_) watcher_(outcome);
}

void StrategyPersistence::watch_saves(std::function<void(const SaveOutcome&)> watcher) {
  watcher_ = std::move(watcher);
}

// The watcher is copied into the writer's callback here, so watch_saves() must come first for the
// writer's outcomes to reach it; a later change affects only what report_save() tells. The
// callback can run on the writer's thread, so `report` and the watcher must cope with that. A
// second call keeps the first writer and its report.
void StrategyPersistence::write_behind(std::function<void(const std::string& line)> report) {
  if (writer_) return;
  writer_ = std::make_unique<StateFileWriter>(
      [report = std::move(report), watcher = watcher_](const WriteOutcome& outcome) {
        report(outcome.line);
        if (watcher) watcher(outcome);
      });
}

void StrategyPersistence::finish_writing_behind() {
  // writer_ is kept after closing: later saves still go to it, and it then writes them in the
  // calling thread.
  if (writer_) writer_->close();
}

void StrategyPersistence::save_entry_order(const std::string& symbol,
                                           const std::string& option_type, double strike_price,
                                           const std::string& expiry, std::int64_t perm_id,
                                           const ConfigMap& config, std::optional<std::int64_t> order_id) {
  save_order("entry", symbol, option_type, strike_price, expiry, perm_id, config, order_id);
}

void StrategyPersistence::save_exit_order(const std::string& symbol, const std::string& option_type,
                                          double strike_price, const std::string& expiry,
                                          std::int64_t perm_id, const ConfigMap& config,
                                          std::optional<std::int64_t> order_id) {
  save_order("exit", symbol, option_type, strike_price, expiry, perm_id, config, order_id);
}

// Puts one order under its four keys, creating the levels that are missing, then saves the
// document. The member is replaced by a new object, so other data the old order held is dropped,
// while the leaf's other order and its paused and held marks stay.
void StrategyPersistence::save_order(const char* member, const std::string& symbol,
                                     const std::string& option_type, double strike_price,
                                     const std::string& expiry, std::int64_t perm_id,
                                     const ConfigMap& config, std::optional<std::int64_t> order_id) {
  const bool entry = std::string_view(member) == "entry";
  const std::string strike = strike_key(strike_price);
  const std::string where = position_words(symbol, option_type, strike, expiry);
  Json config_json = Json::object();
  // Assigning by name keeps the order of config. A name given twice keeps its first place and
  // takes the last value: a=1, b=2, a=3 becomes a=3, b=2.
  for (const auto& [name, value] : config) config_json[name] = value;

  say((entry ? "💾 SAVING ENTRY ORDER: " : "💾 SAVING EXIT ORDER: ") + where +
      " PermId=" + std::to_string(perm_id));
  say((entry ? "🔧 ENTRY CONFIG: " : "🔧 EXIT CONFIG: ") + console_value(config_json).repr());

  Json& symbols = level_object(state_);
  if (!symbols.contains(symbol)) {
    symbols[symbol] = Json::object();
    say("➕ Created new symbol entry: " + symbol);
  }
  // Each reference is taken only after its key is in place: ordered_json keeps members in a
  // vector, so adding one may move its siblings and leave a reference to them dangling. For the
  // same reason nothing is added to an upper level once a reference below it is in use.
  Json& rights = level_object(symbols[symbol]);
  if (!rights.contains(option_type)) {
    rights[option_type] = Json::object();
    say("➕ Created new option type: " + symbol + " " + option_type);
  }
  Json& strikes = level_object(rights[option_type]);
  if (!strikes.contains(strike)) {
    strikes[strike] = Json::object();
    say("➕ Created new strike entry: " + symbol + " " + option_type + " $" + strike);
  }
  Json& expiries = level_object(strikes[strike]);
  if (!expiries.contains(expiry)) {
    expiries[expiry] = Json::object();
    say("➕ Created new expiry entry: " + where);
  }
  Json& leaf = level_object(expiries[expiry]);
  Json order = Json::object();
  order["perm_id"] = perm_id;
  order["config"] = std::move(config_json);
  if (!order_id) {
    // The same order saved again without its id (new settings) keeps the id it had.
    const auto before = leaf.find(member);
    // The id is carried over only for the same perm_id. If the saved order has perm_id 7 and
    // order_id 40, saving 7 without an id keeps 40, while saving 8 leaves order_id out. Numbers
    // are compared by value, so an unsigned 7 read from the file equals the signed 7 given here.
    if (before != leaf.end() && before->is_object() && before->value("perm_id", Json()) == Json(perm_id))
      if (const auto kept = before->find("order_id"); kept != before->end() && kept->is_number_integer())
        order_id = kept->get<std::int64_t>();
  }
  if (order_id) order["order_id"] = *order_id;
  leaf[member] = std::move(order);

  // The document's text is made once: the console shows it, and the file is written from it.
  const std::string text = document_text(state_);
  say("📋 STATE BEFORE SAVE: " + text);
  save_document_text(text);
  say((entry ? "✅ Saved entry order: " : "✅ Saved exit order: ") + where +
      " PermId=" + std::to_string(perm_id));
}

// Follows the four keys down and returns nullptr as soon as one is missing or a level is no
// object; unlike save_order() it never creates a level. The pointer aims into state_, so it is
// good only until the document next changes.
const Json* StrategyPersistence::find_leaf(const std::string& symbol,
                                           const std::string& option_type, double strike_price,
                                           const std::string& expiry) const {
  const Json* level = &state_;
  for (const std::string& key : {symbol, option_type, strike_key(strike_price), expiry}) {
    if (!level->is_object()) return nullptr;
    auto it = level->find(key);
    if (it == level->end()) return nullptr;
    level = &*it;
  }
  return level->is_object() ? level : nullptr;
}

// Gives the leaf only if it holds an entry or exit order, so the mark setters do nothing for a
// strategy without one. The const_cast only takes back the const that find_leaf() added: this
// method is not const, so state_ may be changed through it.
Json* StrategyPersistence::record_with_orders(const std::string& symbol, const std::string& option_type,
                                             double strike_price, const std::string& expiry) {
  Json* leaf = const_cast<Json*>(find_leaf(symbol, option_type, strike_price, expiry));
  return leaf && (leaf->contains("entry") || leaf->contains("exit")) ? leaf : nullptr;
}

std::optional<SavedStrategy> StrategyPersistence::get_strategy(const std::string& symbol,
                                                               const std::string& option_type,
                                                               double strike_price,
                                                               const std::string& expiry) const {
  const Json* leaf = find_leaf(symbol, option_type, strike_price, expiry);
  // No leaf gives an empty optional, whereas a leaf without orders still gives a record.
  if (!leaf) return std::nullopt;
  return saved_strategy_from(*leaf);
}

// Compares in place, without building a record. Without an order_id the saved one is ignored; with
// one, a saved order that lacks it or has another is no match. A strategy or order that is not
// there gives false.
bool StrategyPersistence::holds_saved_order(const std::string& symbol,
                                            const std::string& option_type, double strike_price,
                                            const std::string& expiry, const char* member,
                                            std::int64_t perm_id, const ConfigMap& config,
                                            std::optional<std::int64_t> order_id) const {
  const Json* leaf = find_leaf(symbol, option_type, strike_price, expiry);
  if (!leaf) return false;
  const auto saved = leaf->find(member);
  if (saved == leaf->end() || !saved->is_object() || !saved_order_is(*saved, perm_id, config)) return false;
  if (!order_id) return true;
  const auto kept = saved->find("order_id");
  return kept != saved->end() && kept->is_number_integer() && kept->get<std::int64_t>() == *order_id;
}

std::int64_t StrategyPersistence::highest_order_id() const {
  // Starting from 0 makes that the answer for a document without order ids, and for one with only
  // negative ids. With an entry id of 12 and an exit id of 40 the result is 40.
  std::int64_t highest = 0;
  // symbol, right, strike key, expiry, then the saved strategy's "entry" and "exit".
  auto walk = [&](auto&& self, const Json& level, int depth) -> void {
    if (!level.is_object()) return;
    if (depth == 4) {
      for (const char* member : {"entry", "exit"}) {
        const auto saved = level.find(member);
        if (saved == level.end() || !saved->is_object()) continue;
        const auto id = saved->find("order_id");
        // is_number_integer() is true for unsigned values too, so they are turned away here and
        // handled below, where those above the std::int64_t maximum are skipped because converting
        // them would wrap to a negative number.
        if (id != saved->end() && id->is_number_integer() && !id->is_number_unsigned())
          highest = std::max(highest, id->get<std::int64_t>());
        else if (id != saved->end() && id->is_number_unsigned() &&
                 id->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
          highest = std::max(highest, static_cast<std::int64_t>(id->get<std::uint64_t>()));
      }
      return;
    }
    for (const auto& [key, value] : level.items()) self(self, value, depth + 1);
  };
  walk(walk, state_, 0);
  return highest;
}

bool StrategyPersistence::has_active_strategy(const std::string& symbol,
                                              const std::string& option_type, double strike_price,
                                              const std::string& expiry) const {
  const auto strategy = get_strategy(symbol, option_type, strike_price, expiry);
  if (!strategy) return false;
  // The presence of a perm_id decides, not its value; an order whose perm_id is null or missing is
  // not active.
  const bool has_entry = strategy->entry && strategy->entry->perm_id;
  const bool has_exit = strategy->exit && strategy->exit->perm_id;
  return has_entry || has_exit;
}

void StrategyPersistence::remove_entry_order(const std::string& symbol,
                                             const std::string& option_type, double strike_price,
                                             const std::string& expiry) {
  remove_order("entry", symbol, option_type, strike_price, expiry);
}

void StrategyPersistence::remove_exit_order(const std::string& symbol,
                                            const std::string& option_type, double strike_price,
                                            const std::string& expiry) {
  remove_order("exit", symbol, option_type, strike_price, expiry);
}

// Takes one order out, then each level this leaves empty, and saves once. Removing the only order
// in a document with just AAPL C 150.0 20240119 erases the expiry, strike, right and symbol in
// turn and leaves {}; with a second expiry under that strike, pruning stops after the first erase.
// If the keys lead nowhere or the order is not there, nothing is said or written.
void StrategyPersistence::remove_order(const char* member, const std::string& symbol,
                                       const std::string& option_type, double strike_price,
                                       const std::string& expiry) {
  const std::string strike = strike_key(strike_price);
  // The path from the document down to the saved strategy, each level with its key.
  Json* levels[5] = {&state_, nullptr, nullptr, nullptr, nullptr};
  // keys[i] is the key of levels[i + 1] inside levels[i]; the pruning below depends on this
  // pairing to erase a level from its parent.
  const std::string* keys[4] = {&symbol, &option_type, &strike, &expiry};
  for (int i = 0; i < 4; ++i) {
    if (!levels[i]->is_object()) return;
    auto it = levels[i]->find(*keys[i]);
    if (it == levels[i]->end()) return;
    levels[i + 1] = &*it;
  }
  Json& leaf = *levels[4];
  if (!leaf.is_object() || !leaf.contains(member)) return;

  leaf.erase(member);
  // A mark without a record left marks nothing.
  if (!leaf.contains("entry") && !leaf.contains("exit")) {
    // A leaf still holding a mark would not be empty and would stop the pruning below.
    leaf.erase("paused");
    leaf.erase("held");
  }
  const bool entry = std::string_view(member) == "entry";
  say((entry ? "Removed entry order: " : "Removed exit order: ") +
      position_words(symbol, option_type, strike, expiry));
  // Prune upward while the level just left is empty.
  for (int i = 4; i > 0 && levels[i]->empty(); --i) levels[i - 1]->erase(*keys[i - 1]);
  save_state();
}

// The mark is stored only as true; clearing it erases the member instead of storing false, so a
// missing mark and a cleared one look the same. A call that would change nothing returns before
// any message or save.
void StrategyPersistence::set_paused(const std::string& symbol, const std::string& option_type,
                                     double strike_price, const std::string& expiry, bool paused) {
  Json* record = record_with_orders(symbol, option_type, strike_price, expiry);
  if (!record) return;
  Json& leaf = *record;
  const std::string strike = strike_key(strike_price);
  const auto mark = leaf.find("paused");
  const bool marked = mark != leaf.end() && mark->is_boolean() && mark->get<bool>();
  if (marked == paused) return;
  if (paused) leaf["paused"] = true;
  else leaf.erase("paused");
  say(std::string(paused ? "⏸️ SAVED AS PAUSED: " : "▶️ PAUSE MARK CLEARED: ") +
      position_words(symbol, option_type, strike, expiry));
  save_state();
}

void StrategyPersistence::set_held(const std::string& symbol, const std::string& option_type, double strike_price,
                                   const std::string& expiry, const std::optional<std::string>& reason) {
  Json* record = record_with_orders(symbol, option_type, strike_price, expiry);
  if (!record) return;
  Json& leaf = *record;
  const std::string strike = strike_key(strike_price);
  const auto mark = leaf.find("held");
  const std::optional<std::string> marked =
      mark != leaf.end() && mark->is_string() ? std::optional(mark->get<std::string>()) : std::nullopt;
  // Comparing the optionals covers both the unmarked strategy with no reason given and the mark
  // that already has this text. Past this point a new or different reason is stored, and a missing
  // one erases the mark.
  if (marked == reason) return;
  if (reason) leaf["held"] = *reason;
  else leaf.erase("held");
  say(std::string(reason ? "✋ SAVED AS HELD: " : "▶️ HOLD MARK CLEARED: ") +
      position_words(symbol, option_type, strike, expiry));
  save_state();
}

// Turns the nested document around, so that a perm_id leads to the strategy and order that carry
// it. An order whose perm_id is missing, null or 0 is shown on the console but left out of the
// map. A level that is no object throws DocumentError through level_object() rather than being
// skipped.
PermIdMap StrategyPersistence::get_strategies_by_perm_id() const {
  say("🔍 GET_STRATEGIES_BY_PERM_ID: Analyzing state...");
  say("\xEF\xBF\xBD CURRENT STATE: " + document_text(state_));
  PermIdMap map;
  // Lives outside the loops because `data` may refer to it when an order is missing.
  const Json empty = Json::object();
  for (const auto& [symbol, rights] : level_object(state_).items()) {
    say("🔎 Processing symbol: " + symbol);
    for (const auto& [option_type, strikes] : level_object(rights).items()) {
      say("  🔎 Processing option type: " + option_type);
      for (const auto& [strike, expiries] : level_object(strikes).items()) {
        const double strike_price = read_strike_key(strike);
        say("    🔎 Processing strike: $" + strike_key(strike_price));
        for (const auto& [expiry, strategy] : level_object(expiries).items()) {
          say("      🔎 Processing expiry: " + expiry);
          say("      📋 Strategy data: " + console_value(level_object(strategy)).repr());
          const SavedStrategy saved = saved_strategy_from(strategy);
          for (const char* member : {"entry", "exit"}) {
            const bool entry = std::string_view(member) == "entry";
            auto found = strategy.find(member);
            const Json& data = found == strategy.end() ? empty : level_object(*found);
            auto perm = data.find("perm_id");
            const bool has_perm = perm != data.end() && !perm->is_null();
            say(std::string(entry ? "        📥 Entry data: " : "        📤 Exit data: ") +
                console_value(data).repr());
            say(std::string(entry ? "        🆔 Entry PermId: " : "        🆔 Exit PermId: ") +
                (has_perm ? console_value(*perm).repr() : "None"));
            const auto& order = entry ? saved.entry : saved.exit;
            if (has_perm && order && order->perm_id && *order->perm_id != 0) {
              // The last one wins when an id occurs twice: if the entry and exit of one strategy
              // both carry 7, the map holds the exit.
              map.insert_or_assign(*order->perm_id, StrategyInfo{symbol, option_type, strike_price,
                                                                 expiry, member, order->config});
              say(std::string(entry ? "        ✅ Added entry PermId "
                                    : "        ✅ Added exit PermId ") +
                  std::to_string(*order->perm_id) + " to map");
            } else {
              say(entry ? "        ❌ No entry PermId found" : "        ❌ No exit PermId found");
            }
          }
        }
      }
    }
  }
  text::Value::Map shown;
  for (const auto& [perm_id, info] : map)
    shown.emplace_back(text::Value(perm_id), strategy_info_value(info));
  say("🎯 FINAL PERM_ID_MAP: " + text::Value(std::move(shown)).repr());
  return map;
}

std::vector<std::string> StrategyPersistence::active_combinations(
    const std::vector<PositionIdentity>& current_positions) const {
  std::vector<std::string> active;  // the set, in the order first seen
  for (const auto& p : current_positions) {
    std::string combo = combination_key(p.symbol, p.right, p.strikePrice, p.expiry);
    say("  📍 Active position: " + combo);
    if (std::find(active.begin(), active.end(), combo) == active.end())
      active.push_back(std::move(combo));
  }
  std::string shown_set;
  for (const auto& key : active)
    shown_set += (shown_set.empty() ? "" : ", ") + text::Value(key).repr();
  say("🎯 ACTIVE COMBINATIONS: {" + shown_set + "}");
  return active;
}

// Edits `expiries` in place although the method is const, since that level comes in as a
// parameter. It returns how many strategies it erased and leaves it to the caller to remove
// `expiries` itself when nothing is left in it.
int StrategyPersistence::remove_orphaned_expiries(const std::string& symbol,
                                                  const std::string& option_type,
                                                  const std::string& strike, Json& expiries,
                                                  const std::vector<std::string>& active) const {
  // The strike text is read to a number here and written again by combination_key(), which gives
  // it the same form as in the positions' keys before the two are compared as text.
  const double strike_price = read_strike_key(strike);
  int orphaned_count = 0;
  std::vector<std::string> expiries_to_remove;
  for (const auto& [expiry, leaf] : level_object(expiries).items()) {
    const std::string key = combination_key(symbol, option_type, strike_price, expiry);
    if (std::find(active.begin(), active.end(), key) == active.end()) {
      say("🗑️ ORPHANED STRATEGY FOUND: " + key);
      expiries_to_remove.push_back(expiry);
      ++orphaned_count;
    } else {
      say("✅ STRATEGY HAS POSITION: " + key);
    }
  }
  // Erasing waits until the walk above has ended: the members sit in a vector, and erasing one
  // during the walk would shift the rest under its iterator.
  for (const auto& expiry : expiries_to_remove) {
    expiries.erase(expiry);
    say("🧹 Cleaned up orphaned strategy: " + position_words(symbol, option_type, strike, expiry));
  }
  return orphaned_count;
}

// Removes the saved strategies that no current position matches and returns how many went. An
// empty list matches nothing and so clears the whole document; callers must pass the full list of
// positions. generation_ rises here even when nothing is removed, and once more in the save.
int StrategyPersistence::cleanup_orphaned_strategies(
    const std::vector<PositionIdentity>& current_positions) {
  ++generation_;
  say("🧹 CLEANUP START: Checking for orphaned strategies...");
  say("\xEF\xBF\xBD CURRENT STATE: " + document_text(state_));
  say("📍 CURRENT POSITIONS: " + std::to_string(current_positions.size()) + " positions");

  int orphaned_count = 0;
  const std::vector<std::string> active = active_combinations(current_positions);

  std::vector<std::string> symbols_to_remove;
  for (auto& [symbol, rights] : level_object(state_).items()) {
    std::vector<std::string> options_to_remove;
    for (auto& [option_type, strikes] : level_object(rights).items()) {
      std::vector<std::string> strikes_to_remove;
      for (auto& [strike, expiries] : level_object(strikes).items()) {
        orphaned_count += remove_orphaned_expiries(symbol, option_type, strike, expiries, active);
        // A level is judged empty only after its children were pruned, so one call carries an
        // emptied strike up to its right and symbol. Keys are collected during each walk and
        // erased after it, for the same reason as in remove_orphaned_expiries().
        if (expiries.empty()) {
          strikes_to_remove.push_back(strike);
          say("📝 Strike " + symbol + " " + option_type + " $" + strike +
              " marked for removal (no expiries left)");
        }
      }
      for (const auto& strike : strikes_to_remove) {
        strikes.erase(strike);
        say("🧹 Cleaned up empty strike: " + symbol + " " + option_type + " $" + strike);
      }
      if (strikes.empty()) {
        options_to_remove.push_back(option_type);
        say("📝 Option " + symbol + " " + option_type + " marked for removal (no strikes left)");
      }
    }
    for (const auto& option_type : options_to_remove) {
      rights.erase(option_type);
      say("🗑️ Removed empty option: " + symbol + " " + option_type);
    }
    if (rights.empty()) {
      symbols_to_remove.push_back(symbol);
      say("📝 Symbol " + symbol + " marked for removal (no options left)");
    }
  }
  for (const auto& symbol : symbols_to_remove) {
    state_.erase(symbol);
    say("🗑️ Removed empty symbol: " + symbol);
  }

  // Counts strategies, not emptied levels; however many were removed, the file is written once.
  if (orphaned_count > 0) {
    save_state();
    say("✅ CLEANUP COMPLETE: Cleaned up " + std::to_string(orphaned_count) +
        " orphaned strategies");
  } else {
    say("✅ CLEANUP COMPLETE: No orphaned strategies found");
  }
  say("\xEF\xBF\xBD FINAL STATE: " + document_text(state_));
  return orphaned_count;
}

}  // namespace tarnwick::store
