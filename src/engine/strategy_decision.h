// What a strategy does next, decided from the evidence alone: its saved records and the leg it
// placed last, what the broker's lists (open orders, executions, completed orders) say of its
// orders, what the engine heard of them meanwhile, the account's stock in the symbol, its pause
// state and its size. The answer is one action with the console and order-log lines that tell
// it; the engine carries the action out and decides nothing itself. The same decision serves
// the catch-up after every connection (start-up and reconnection), Resume, and Start over an
// existing strategy (one at a time or all at once).
//
// The stock rule: a strategy's shares are the sum of its own fills, as its ledger counts them
// (or as the strategy file carried them over a restart), with the fills the broker's lists show
// of its orders and the ledger did not count yet. The account's stock is the cross-check: the
// account's own shares (what it held beyond the strategies' fills when both were last known
// together) and the fills of the strategies on the stock should add up to it. Where the lists
// do not explain a saved order, only a change of the stock that this order's fill alone
// explains counts as that fill; anything else holds the strategy with a line naming the
// figures. A strategy whose ledger knows no shares (a file without them) is judged on its
// orders in the lists, and on the stock only beyond the account's own shares where those are
// recorded. A strategy whose shares are held never gets a new entry: it gets a stop-loss for
// its own shares, or is held for the user.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/away_report.h"
#include "engine/order_ref.h"
#include "engine/records.h"

namespace tarnwick::engine {

enum class DecisionMoment {
  kConnection,  // the catch-up once the lists after a connection are in
  kResume,      // the user clicked Resume
  kStart,       // the user started a position that has a strategy already
};

// How an order in the lists was found to be the strategy's.
enum class MatchedBy { kReference, kPermId, kOrderId };

// One order of the lists that may be the strategy's.
struct ListedOrder {
  OrderLeg leg = OrderLeg::kEntry;
  MatchedBy matched_by = MatchedBy::kPermId;
  std::optional<OrderId> order_id;
  long long perm_id = 0;
  std::string order_ref;
  // What the reference says (for an order found by it): its order id.
  std::optional<OrderId> ref_order_id;
  std::string symbol;   // the contract's symbol
  std::string action;   // "BUY" / "SELL", where the lists carry the order
  std::optional<OrderFate> fate;  // none while nothing says what became of it
  double filled_shares = 0.0;     // as executions or the completed order report them
  std::optional<double> avg_fill_price;  // the executions' average price
  double total_shares = 0.0;             // the order's size, 0 when not known
  bool saved = false;                    // its permanent id is the saved record's
  // Of `filled_shares`, those the strategy's ledger counts already (reported live).
  double counted_shares = 0.0;
};

struct StrategyEvidence {
  DecisionMoment moment = DecisionMoment::kConnection;
  PositionKey position_key;
  std::string symbol;
  std::string entry_action;  // "BUY" for a call hedge, "SELL" for a put hedge
  long long size_shares = 0; // the strategy's size in shares (0: its settings give none)
  bool paused = false;
  // Restored at this start-up: the engine knows of its orders only what the file says.
  bool fresh = false;

  // The engine's own record of the strategy.
  std::optional<OrderId> entry_order_id;
  std::optional<OrderId> exit_order_id;
  bool entry_order_working = false;  // the engine's order list holds it as working
  bool exit_order_working = false;
  bool believed_sent_on_connection = false;  // its current order was sent on this connection
  std::vector<OrderId> cancels_sent_on_connection;  // cancellations that went out on it
  bool entry_fill_handled = false;           // the entry's fill was acted on (shares held)
  std::optional<double> entry_price;
  std::optional<long long> held_shares_known;  // shares the engine knows it holds (part fill)
  // The strategy's own shares, the sum of its fills in its ledger (signed); none when the
  // ledger cannot tell (restored from a file that does not carry them).
  std::optional<double> own_shares;
  std::optional<OrderLeg> owed;               // an order that could not be sent
  // Held for the user already (its shares could not be told from the account's own): a click
  // now is the user's word that the shares are the strategy's.
  bool held_for_user = false;
  // Which leg the saved records say was placed last (the stop-loss's when it has a record).
  std::optional<OrderLeg> saved_last_leg;

  // The broker's lists after this connection (kConnection only).
  std::vector<ListedOrder> orders;
  bool lists_complete = true;

  // The account's stock in the symbol (signed shares); none when not known.
  std::optional<double> account_shares;
  // The account's own shares of the stock: what it held beyond the strategies' fills when both
  // were last known together; none when not recorded (a file without the figure).
  std::optional<double> account_own_shares;
  // The fills of the other strategies on the stock, each its own ledger's sum (signed); none
  // when one of them cannot tell its shares, or has an order whose fate nothing tells yet:
  // then a change of the stock cannot be put down to this strategy's order.
  std::optional<double> other_strategies_fills = 0.0;
  // After a connection: how the stock would move if each order of the other strategies on it
  // that nothing in the lists tells of had filled whole (signed shares).
  std::vector<double> other_untold_moves;
};

enum class ActionKind {
  kNothing,       // everything is in place
  kLink,          // an order the broker works is the strategy's current order
  kActOnFill,     // an order filled unseen: carry on as its report would have
  kActOnCancel,   // cancelled at the broker (with `shares` still held when the stock says so)
  kProtectShares, // place a stop-loss for `shares` held shares
  kPlaceAgain,    // the broker never received the order: place it again under a new id
  kPlaceOwed,     // an order that could not be sent: place it now
  kPlaceEntry,    // Resume or Start: place a new entry
  kCancelAgain,   // a paused strategy's order still works: send its cancellation again
  kWait,          // an earlier order still works: nothing placed
  kHold,          // too little evidence, or shares that may be held: held for the user
};

const char* action_name(ActionKind kind);

struct StrategyDecision {
  ActionKind kind = ActionKind::kNothing;
  OrderLeg leg = OrderLeg::kEntry;
  std::optional<OrderId> order_id;  // the order acted on, linked or cancelled again
  long long perm_id = 0;
  bool adopt = false;               // linked by its reference: its permanent id is to be saved
  std::optional<double> fill_price; // the execution's average price, never the limit
  long long shares = 0;             // for kProtectShares / kActOnCancel: the shares held
  // The strategy's own shares once the fills the lists (or the stock alone) show of its orders
  // are counted (signed); none when the evidence does not change what its ledger says.
  std::optional<double> own_shares_after;
  // The listed order's filled shares, as the lists tell them (kActOnFill, kActOnCancel and a
  // part fill's kProtectShares), for its entry in the ledger.
  double order_filled = 0.0;
  std::vector<std::string> console;
  std::vector<std::string> order_log;
};

// The strategy's shares held (in the entry's direction): its own fills where its ledger knows
// them; else those the account's stock shows beyond the account's own shares and the other
// strategies' fills, or none when the stock cannot tell them from the account's own.
std::optional<double> strategy_shares_held(const StrategyEvidence& evidence);

// Whether a listed order may be taken as the strategy's leg: an order found by its reference
// must be on the strategy's stock, of the leg's side, and carry the reference's own order id.
bool listed_order_fits(const StrategyEvidence& evidence, const ListedOrder& order);

StrategyDecision decide_strategy(const StrategyEvidence& evidence);

// ---------------------------------------------------------------- a live fill

// What the engine has when one of a strategy's orders is reported filled (or read ahead as
// filled): the one answer both the fill's handling and its read ahead carry out.
struct FillEvidence {
  bool entry = true;          // the entry filled (else its stop-loss)
  bool current = true;        // the filled order is the strategy's current entry or stop-loss
  bool paused = false;
  bool listed = true;         // the window still lists the position
  bool stop_loss_held = false;  // an entry's fill: the strategy holds a stop-loss already
  bool entry_action_fits = true;  // the strategy's entry action is its side's
  // A stop-loss's fill: why its settings cannot give the next entry (an earlier version's
  // file kept only the stop-loss's), or none.
  std::optional<std::string> settings_problem;
  // Why the next order cannot be built from the settings, or none.
  std::optional<std::string> order_problem;
  // A stop-loss's fill: the strategy's shares it did not cover (its size was changed in TWS).
  long long shares_left = 0;
  // A stop-loss's fill: the shares it sold beyond the strategy's (its size was raised in TWS).
  long long shares_beyond = 0;
  // An entry's fill: the shares its fills give the strategy where they differ from the
  // settings' size (its size was changed in TWS), else 0.
  long long shares_filled = 0;
};

enum class FillAction {
  kNone,            // not the strategy's current order: nothing
  kRecordPaused,    // paused: the fill is recorded, nothing placed
  kRelease,         // the position is gone: the strategy is released
  kRepeated,        // an entry's fill reported again: its stop-loss is there
  kPlaceStopLoss,   // the entry filled: its stop-loss
  kPlaceEntry,      // the stop-loss filled: the next entry
  kProtectRest,     // the stop-loss left shares: their stop-loss before any new entry
  kHoldBeyond,      // the stop-loss sold beyond the strategy's shares: held, nothing placed
  kHoldForSettings, // the next entry cannot be placed: held paused until the settings are fixed
  kUnplaceable,     // the next order's settings do not convert: reported, nothing placed
};

const char* fill_action_name(FillAction action);

struct FillDecision {
  FillAction action = FillAction::kNone;
  // The order sent (kPlaceStopLoss, kPlaceEntry): an order a read ahead may send at once.
  std::optional<OrderLeg> sends;
  // Its entry action does not fit its side: said, and the stop-loss placed all the same.
  bool action_mismatch = false;
  // The stop-loss's size where the entry's fills differ from the settings' size, else 0: it
  // covers exactly the strategy's shares.
  long long shares = 0;
};

FillDecision decide_fill(const FillEvidence& evidence);

// ---------------------------------------------------------------- an order over without a fill

// Why one of a strategy's orders is over without a fill, as the broker's live reports say it.
enum class OrderEndCause {
  kCancelled,      // its status said Cancelled: the user in TWS, or the program's own cancellation
  kEndedByBroker,  // refused, made inactive, or cancelled by the system with a reason
  kGone,           // our cancellation was answered: the broker does not know it (10147)
};

struct OrderEndEvidence {
  OrderEndCause cause = OrderEndCause::kCancelled;
  // The strategy's current order of this leg; none when the order is not its current one.
  std::optional<OrderLeg> leg;
  bool paused = false;
  bool by_us = false;                 // a cancellation the program sent (a pause, one sent again)
  bool other_order_working = false;   // the strategy's other order still works at the broker
  long long own_shares = 0;           // the strategy's shares from its fills (unsigned)
};

struct OrderEndDecision {
  bool ends_leg = false;         // the leg no longer waits for the order
  bool holds = false;            // held for the user, naming `bare_shares`
  long long bare_shares = 0;     // the strategy's shares left without a stop-loss
  bool offers_resume = false;    // Pause disabled, Resume offered
  bool cancelled_in_tws = false; // the user's cancellation, which the order log says
};

OrderEndDecision decide_order_end(const OrderEndEvidence& evidence);

}  // namespace tarnwick::engine
