// The strategy state store: the hedge strategies the user has armed, each with the
// broker's permanent order ids of its entry and stop-loss orders and the settings
// they were placed with, kept in memory and mirrored whole into "strategy_state.json"
// after every change. After a restart it is how the program recognises its own orders.
//
// Not thread-safe: every caller holds the engine's lock.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "store/records.h"
#include "store/state_document.h"
#include "store/state_file.h"
#include "store/state_file_writer.h"

namespace tarnwick::store {

// The strategy file is there but cannot be read (a directory in its place, no rights, an
// input/output error): its strategies cannot be known, and nothing may replace it.
class StrategyFileUnopenable : public FileError {
 public:
  StrategyFileUnopenable(int error_number, std::string path)
      : FileError(error_number, path), path_(std::move(path)) {}
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

class StrategyPersistence {
 public:
  // Loads the file at `file_path`, by default get_strategy_file_path(). A missing file or
  // one whose content cannot be read gives an empty document; a file that cannot be opened
  // or read at all throws StrategyFileUnopenable. Every console line goes to `console`.
  explicit StrategyPersistence(std::optional<std::string> file_path = std::nullopt,
                               std::ostream& console = std::cout);
  StrategyPersistence(const StrategyPersistence&) = delete;
  StrategyPersistence& operator=(const StrategyPersistence&) = delete;

  // Reads and parses the file (the constructor's load).
  Json load_state();
  // Writes the whole document to the file; its result line goes to the console (or to the
  // writer's report) and its outcome to the watcher. A save that fails changes nothing in
  // the document: the next save writes it whole, and so tries again.
  void save_state();
  // Why the file could not be read when it was loaded (its strategies are not known); none
  // when it was read or missing.
  const std::optional<std::string>& load_error() const { return load_error_; }
  // Whether the file was not there when it was loaded (no strategies were kept).
  bool missing_at_load() const { return missing_at_load_; }
  const std::string& file_path() const { return file_path_; }

  // The outcome of a save: its number (save_number() right after it was asked for),
  // whether the file holds the document as it was then, and why not.
  using SaveOutcome = WriteOutcome;
  // Gives every save's outcome to `watcher`, in the order saved: within the save for one made
  // in place, later on the writer's thread (or the closing caller's) for one written behind.
  // Set before write_behind().
  void watch_saves(std::function<void(const SaveOutcome&)> watcher);
  // The number of the latest save asked for; 0 before the first.
  std::uint64_t save_number() const { return saves_; }

  // From now on each save hands the file's bytes to a writer thread (StateFileWriter) and
  // returns; its result line ("✅ STATE SAVED: ...") goes to `report` once the file is written.
  void write_behind(std::function<void(const std::string& line)> report);
  // Returns once every save so far is on disk and reported; later saves write in the caller.
  // Not to be called while the watcher may wait for something the caller holds.
  void finish_writing_behind();

  // Record a position's entry or stop-loss order, creating the missing levels, and
  // write the file. `order_id`, when given, is kept beside the permanent id as the record's
  // "order_id" member (a reader that does not know it passes over it).
  void save_entry_order(const std::string& symbol, const std::string& option_type,
                        double strike_price, const std::string& expiry, std::int64_t perm_id,
                        const ConfigMap& config, std::optional<std::int64_t> order_id = std::nullopt);
  void save_exit_order(const std::string& symbol, const std::string& option_type,
                       double strike_price, const std::string& expiry, std::int64_t perm_id,
                       const ConfigMap& config, std::optional<std::int64_t> order_id = std::nullopt);
  // The highest broker order id a saved order keeps (0: none keeps one), so that a new run
  // never hands out an id its earlier orders had.
  std::int64_t highest_order_id() const;

  // The saved strategy of a position, even an empty one; none when any level is missing.
  std::optional<SavedStrategy> get_strategy(const std::string& symbol,
                                            const std::string& option_type,
                                            double strike_price,
                                            const std::string& expiry) const;
  // Whether the position's saved entry (`member` "entry") or stop-loss ("exit") holds this
  // permanent id and these settings, as get_strategy() would give them; looked up without
  // copying the records.
  // With `order_id`, the record must keep that order id too.
  bool holds_saved_order(const std::string& symbol, const std::string& option_type,
                         double strike_price, const std::string& expiry, const char* member,
                         std::int64_t perm_id, const ConfigMap& config,
                         std::optional<std::int64_t> order_id = std::nullopt) const;
  // Changes whenever the document may have changed (a save, a removal, a clean-up), so that a
  // caller can tell that what it last found in it still holds.
  std::uint64_t generation() const { return generation_; }
  // Whether the position's saved entry or stop-loss holds a permanent id (0 counts).
  bool has_active_strategy(const std::string& symbol, const std::string& option_type,
                           double strike_price, const std::string& expiry) const;

  // Marks the position's saved strategy as stopped by the program (its "paused" member), or
  // clears the mark, and writes the file; nothing happens when no entry or stop-loss record
  // is saved for it, or the mark is already so.
  void set_paused(const std::string& symbol, const std::string& option_type, double strike_price,
                  const std::string& expiry, bool paused);
  // Keeps why the program held the position's saved strategy for the user (its "held"
  // member), or clears it, and writes the file; nothing happens when no entry or stop-loss
  // record is saved for it, or the member is already so.
  void set_held(const std::string& symbol, const std::string& option_type, double strike_price,
                const std::string& expiry, const std::optional<std::string>& reason);

  // Delete a position's entry or stop-loss record with the levels this leaves empty,
  // and write the file; nothing at all happens when there is no such record.
  void remove_entry_order(const std::string& symbol, const std::string& option_type,
                          double strike_price, const std::string& expiry);
  void remove_exit_order(const std::string& symbol, const std::string& option_type,
                         double strike_price, const std::string& expiry);

  // Every saved order with a permanent id other than 0, by that id, in the document's
  // order (a strategy's entry before its stop-loss). Throws std::invalid_argument when
  // a strike key does not read as a number.
  PermIdMap get_strategies_by_perm_id() const;

  // Removes every saved strategy that none of the positions matches, and the levels
  // left empty; writes the file when at least one strategy went. Returns how many went.
  // Throws std::invalid_argument when a strike key does not read as a number.
  int cleanup_orphaned_strategies(const std::vector<PositionIdentity>& current_positions);

  // The same for any list of position records with symbol, right, strikePrice, expiry.
  template <typename Records>
    requires(!std::same_as<std::remove_cvref_t<Records>, std::vector<PositionIdentity>>) &&
            requires(const Records& records) {
              records.begin()->symbol;
              records.begin()->right;
              records.begin()->strikePrice;
              records.begin()->expiry;
            }
  int cleanup_orphaned_strategies(const Records& current_positions) {
    std::vector<PositionIdentity> held;
    for (const auto& p : current_positions)
      held.push_back(PositionIdentity{p.symbol, p.right, static_cast<double>(p.strikePrice),
                                      p.expiry});
    return cleanup_orphaned_strategies(held);
  }

 private:
  // The keys of the positions held, each once, in the order first seen.
  std::vector<std::string> active_combinations(const std::vector<PositionIdentity>& current_positions) const;
  // Removes the records under one strike whose position is not held; how many went.
  int remove_orphaned_expiries(const std::string& symbol, const std::string& option_type,
                               const std::string& strike, Json& expiries,
                               const std::vector<std::string>& active) const;
  void save_order(const char* member, const std::string& symbol, const std::string& option_type,
                  double strike_price, const std::string& expiry, std::int64_t perm_id,
                  const ConfigMap& config, std::optional<std::int64_t> order_id);
  // save_state() with the document's text already made.
  void save_document_text(const std::string& text);
  // The result line of a save made in place, and its outcome to the watcher.
  void report_save(const SaveOutcome& outcome) const;
  void remove_order(const char* member, const std::string& symbol,
                    const std::string& option_type, double strike_price,
                    const std::string& expiry);
  const Json* find_leaf(const std::string& symbol, const std::string& option_type,
                        double strike_price, const std::string& expiry) const;
  // The record of a strategy that holds an entry or a stop-loss, or null.
  Json* record_with_orders(const std::string& symbol, const std::string& option_type, double strike_price,
                           const std::string& expiry);
  void say(const std::string& line) const;

  std::ostream& console_;
  std::string file_path_;
  // The file on disk failed to load and is copied aside before the first save.
  bool unreadable_file_on_disk_ = false;
  std::optional<std::string> load_error_;
  bool missing_at_load_ = false;
  Json state_;
  std::uint64_t generation_ = 0;
  std::uint64_t saves_ = 0;
  std::function<void(const SaveOutcome&)> watcher_;
  // Set by write_behind(); the last member, so that it finishes its writes first.
  std::unique_ptr<StateFileWriter> writer_;
};

}  // namespace tarnwick::store
