/*
 * Builds the frames the simulated broker sends, one function per message, from the records of the
 * model. A frame names none of its fields, so the reader knows them by position alone, and one
 * added, dropped or moved shifts all that follow. The message id comes first, except in the
 * handshake reply, and several messages put a fixed version number after it. FieldWriter gathers
 * the fields and take_frame hands over the finished frame.
 */
#include "sim/messages.h"

#include <optional>

#include "broker/wire.h"

namespace tarnwick::sim::msg {
namespace {

using broker::FieldWriter;

// The broker spells an unset double out in full, as the real one does in openOrder.
void put_broker_unset(FieldWriter& w) { w.put_string(broker::kUnsetDoubleBrokerText); }

// Prices go out on the instrument's tick, amounts without binary noise.
void put_price(FieldWriter& w, double v) { w.put_double(on_tick(v)); }
// Averages and money totals belong here and not in put_price: the average of several fills need
// not lie on a tick, and rounding it to one would change it.
void put_amount(FieldWriter& w, double v) { w.put_double(without_noise(v)); }
// A missing price goes out as 0, so the reader cannot tell it from a price of zero. Fields that
// must show the difference use put_broker_unset.
void put_price_or_zero(FieldWriter& w, const std::optional<double>& v) { put_price(w, v ? *v : 0.0); }

// The broker's placeholder for a stock's right differs by message: "?" in openOrder,
// "0" in position and portfolio reports, empty in execution reports.
std::string_view right_or(const Contract& c, std::string_view placeholder) {
  // An option sends its own right even when that is empty, and a stock with a right keeps it. The
  // placeholder appears only when a contract is no option and has no right.
  return c.is_option() || !c.right.empty() ? std::string_view(c.right) : placeholder;
}

}  // namespace

// The reply to the handshake, the one frame here without a message id: it starts with the version
// itself.
std::string server_version(int version, std::string_view connection_time) {
  FieldWriter w;
  w.put_int(version).put_string(connection_time);
  return w.take_frame();
}

std::string managed_accounts(std::string_view accounts) {
  FieldWriter w;
  w.put_int(15).put_int(1).put_string(accounts);
  return w.take_frame();
}

std::string next_valid_id(int order_id) {
  FieldWriter w;
  w.put_int(9).put_int(1).put_int(order_id);
  return w.take_frame();
}

// The id ties the text to a request or order; -1 is used for notices that belong to none, such as
// the state of a data connection.
std::string error(int id, int code, std::string_view text) {
  FieldWriter w;
  w.put_int(4).put_int(2).put_int(id).put_int(code).put_string(text);
  return w.take_frame();
}

std::string position(const Position& p) {
  const Contract& c = p.contract;
  FieldWriter w;
  w.put_int(61).put_int(3).put_string(p.account).put_int(c.con_id).put_string(c.symbol).put_string(c.sec_type);
  w.put_string(c.last_trade_date).put_double(c.strike).put_string(right_or(c, "0")).put_string(c.multiplier);
  w.put_string(c.exchange).put_string(c.currency).put_string(c.local_symbol).put_string(c.trading_class);
  // The quantity carries the sign: a position 100 short goes out as -100.
  w.put_double(p.quantity);
  put_amount(w, p.avg_cost);
  return w.take_frame();
}

std::string position_end() {
  FieldWriter w;
  w.put_int(62).put_int(1);
  return w.take_frame();
}

// Sends an open order with its contract, prices, ids and status. The order id follows the message
// id directly, with no version between them. Most of the long tail is fixed filler for features
// the simulation does not model, and it has to be there because the reader counts fields.
std::string open_order(const OrderRecord& o) {
  const Contract& c = o.contract;
  const OrderSpec& s = o.spec;
  FieldWriter w;
  w.put_int(5).put_int(o.order_id);
  w.put_int(c.con_id).put_string(c.symbol).put_string(c.sec_type).put_string(c.last_trade_date);
  w.put_double(c.strike).put_string(right_or(c, "?")).put_string(c.multiplier).put_string(c.exchange);
  w.put_string(c.currency).put_string(c.local_symbol).put_string(c.trading_class);
  w.put_string(s.action).put_double(s.total_quantity).put_string(s.order_type);
  // For an order with neither price, such as a plain market order, both fields go out as 0.
  put_price_or_zero(w, s.lmt_price);
  put_price_or_zero(w, s.aux_price);
  w.put_string(s.tif).put_string(s.oca_group).put_string(s.account).put_empty();  // openClose: sent empty
  w.put_int(s.origin).put_string(s.order_ref).put_int(o.client_id).put_int(o.perm_id);
  w.put_bool(s.outside_rth).put_bool(false).put_double(0).put_empty();  // hidden, discretionaryAmt, goodAfterTime
  // With permanent id 7 and account A the text is "7.0/A/100". The 100 is fixed and does not
  // follow the order's quantity.
  w.put_string(std::to_string(o.perm_id) + ".0/" + s.account + "/100");  // sharesAllocation
  w.put_empty().put_empty().put_empty().put_empty();  // faGroup, faMethod, faPercentage, faProfile
  w.put_empty().put_empty().put_empty();              // modelCode, goodTillDate, rule80A
  w.put_empty().put_empty().put_int(0).put_empty().put_int(-1);  // percentOffset .. exemptCode
  w.put_int(0);                                                  // auctionStrategy
  w.put_empty().put_empty().put_empty().put_empty().put_empty();  // startingPrice .. stockRangeUpper
  w.put_int(broker::UNSET_INTEGER);                               // displaySize
  w.put_bool(false).put_bool(false).put_bool(false).put_empty();  // blockOrder, sweepToFill, allOrNone, minQty
  w.put_int(3).put_bool(s.e_trade_only).put_bool(s.firm_quote_only).put_empty();  // ocaType .. nbboPriceCap
  w.put_int(s.parent_id).put_int(s.trigger_method).put_empty().put_int(0);       // .. volatilityType
  // deltaNeutralOrderType "None", as the broker writes it, brings its eight fields.
  w.put_string("None").put_empty();
  // These eight fields are here only because the type above is not empty. Sending an empty type
  // means leaving them out too, or the reader takes them for the fields that come next.
  w.put_int(0).put_empty().put_empty().put_empty().put_string("?").put_bool(false).put_int(0).put_empty();
  w.put_bool(false).put_int(0);                                    // continuousUpdate, referencePriceType
  w.put_empty().put_empty().put_empty().put_empty();               // trailStopPrice .. basisPointsType
  // A zero count says that no entries follow. A count above zero would need its entries written
  // right after it, ahead of the next count.
  w.put_empty().put_int(0).put_int(0).put_int(0);                  // comboLegsDescrip, three counts
  w.put_int(broker::UNSET_INTEGER).put_int(broker::UNSET_INTEGER).put_empty();  // scale fields
  // An empty hedge type brings no hedge parameter, just as the false and the empty text on the
  // next line bring no delta neutral contract and no algo parameters. Filling one of them in means
  // adding the fields that belong to it.
  w.put_empty().put_bool(false).put_empty().put_string("IB").put_bool(false);   // hedgeType .. notHeld
  w.put_bool(false).put_empty().put_bool(false).put_bool(false);  // dnContract, algoStrategy, solicited, whatIf
  w.put_string(o.status);
  // The reader would take a 0 here for a real margin, so the unset text is sent instead; the same
  // goes for the commissions below.
  for (int i = 0; i < 9; ++i) put_broker_unset(w);  // margins before, change, after
  put_broker_unset(w);                               // commission
  put_broker_unset(w);                               // minCommission
  put_broker_unset(w);                               // maxCommission
  w.put_empty().put_empty();                         // commissionCurrency, warningText
  w.put_bool(false).put_bool(false);                 // randomizeSize, randomizePrice
  // No conditions, so the adjusted order type comes straight after the count.
  w.put_int(0).put_string("None");                   // conditions, adjustedOrderType
  for (int i = 0; i < 6; ++i) put_broker_unset(w);   // triggerPrice .. adjustedTrailingAmount
  w.put_int(0).put_empty().put_empty().put_empty();  // adjustableTrailingUnit, softDollarTier
  w.put_double(0).put_bool(true).put_bool(false).put_bool(false).put_bool(false);  // cashQty .. usePriceMgmtAlgo
  return w.take_frame();
}

std::string open_order_end() {
  FieldWriter w;
  w.put_int(53).put_int(1);
  return w.take_frame();
}

// Like an open order, this has no version number: status, filled, remaining and average price
// stand at 2 to 5, where the tests read them. After 30 of 100 shares they begin "Submitted", "30",
// "70".
std::string order_status(const OrderRecord& o) {
  FieldWriter w;
  w.put_int(3).put_int(o.order_id).put_string(o.status).put_double(o.filled).put_double(o.remaining());
  // The average is sent as an amount and the last fill price on the tick. Fills of 30 at 139.5 and
  // 20 at 139.8 give 139.62 here and 139.8 there.
  put_amount(w, o.avg_fill_price);
  w.put_int(o.perm_id).put_int(o.spec.parent_id);
  put_price(w, o.last_fill_price);
  w.put_int(o.client_id).put_empty().put_double(0);
  return w.take_frame();
}

// Reports one fill under the request id it is given. Shares and price are those of this fill
// alone, while cumulative quantity and average price cover the order up to and including it: a
// second part of 20 after 30 sends 20 and then 50.
std::string exec_details(int req_id, const Execution& x) {
  const Contract& c = x.contract;
  FieldWriter w;
  w.put_int(11).put_int(req_id).put_int(x.order_id);
  w.put_int(c.con_id).put_string(c.symbol).put_string(c.sec_type).put_string(c.last_trade_date);
  // The contract's exchange field carries the place of execution and not the contract's own
  // exchange; the same text comes again after the account.
  w.put_double(c.strike).put_string(right_or(c, "")).put_string(c.multiplier).put_string(x.exchange);
  w.put_string(c.currency).put_string(c.local_symbol).put_string(c.trading_class);
  w.put_string(x.exec_id).put_string(x.time).put_string(x.account).put_string(x.exchange).put_string(x.side);
  w.put_double(x.shares);
  put_price(w, x.price);
  w.put_int(x.perm_id).put_int(x.client_id).put_int(0).put_double(x.cum_qty);
  put_amount(w, x.avg_price);
  w.put_string(x.order_ref);
  w.put_empty().put_empty().put_empty().put_int(2);  // evRule, evMultiplier, modelCode, lastLiquidity
  return w.take_frame();
}

// Carries the request id, so the reader can tell which request's list has ended.
std::string exec_details_end(int req_id) {
  FieldWriter w;
  w.put_int(55).put_int(1).put_int(req_id);
  return w.take_frame();
}

// Has no order id: the execution id is the only link to the fill, so it must be the one
// exec_details sent.
std::string commission_report(const Execution& x) {
  FieldWriter w;
  w.put_int(59).put_int(1).put_string(x.exec_id);
  put_amount(w, x.commission);
  w.put_string(x.contract.currency);
  // An execution without a realized result sends the unset text, which keeps it apart from a trade
  // that closed at exactly zero.
  if (x.realized_pnl) {
    put_amount(w, *x.realized_pnl);
  } else {
    put_broker_unset(w);
  }
  put_broker_unset(w);  // yield
  w.put_int(0);         // yieldRedemptionDate
  return w.take_frame();
}

std::string update_portfolio(const Position& p, const Valuation& v) {
  const Contract& c = p.contract;
  FieldWriter w;
  w.put_int(7).put_int(8).put_int(c.con_id).put_string(c.symbol).put_string(c.sec_type);
  w.put_string(c.last_trade_date).put_double(c.strike).put_string(right_or(c, "0")).put_string(c.multiplier);
  // Sends the primary exchange, where the position message sends the contract's exchange.
  w.put_string(c.primary_exchange).put_string(c.currency).put_string(c.local_symbol).put_string(c.trading_class);
  w.put_double(p.quantity);
  // The order of the list is the order on the wire. Market price, value and unrealized result come
  // from the caller's valuation, average cost and realized result from the position itself.
  for (double amount : {v.market_price, v.market_value, p.avg_cost, v.unrealized_pnl, p.realized_pnl})
    put_amount(w, amount);
  w.put_string(p.account);
  return w.take_frame();
}

std::string update_account_value(const AccountValue& v, std::string_view account) {
  FieldWriter w;
  w.put_int(6).put_int(2).put_string(v.key).put_string(v.value).put_string(v.currency).put_string(account);
  return w.take_frame();
}

std::string update_account_time(std::string_view hh_mm) {
  FieldWriter w;
  w.put_int(8).put_int(1).put_string(hh_mm);
  return w.take_frame();
}

std::string account_download_end(std::string_view account) {
  FieldWriter w;
  w.put_int(54).put_int(1).put_string(account);
  return w.take_frame();
}

std::string tick_price(int ticker_id, int tick_type, double price, int size, int attr_mask) {
  FieldWriter w;
  w.put_int(1).put_int(6).put_int(ticker_id).put_int(tick_type);
  // -1 means "no price" and stays as it is.
  if (price < 0) {
    w.put_double(price);
  } else {
    put_price(w, price);
  }
  w.put_int(size).put_int(attr_mask);
  return w.take_frame();
}

std::string tick_size(int ticker_id, int tick_type, int size) {
  FieldWriter w;
  w.put_int(2).put_int(6).put_int(ticker_id).put_int(tick_type).put_int(size);
  return w.take_frame();
}

std::string tick_req_params(int ticker_id) {
  FieldWriter w;
  // The same minimum tick is announced for every ticker, whatever its instrument.
  w.put_int(81).put_int(ticker_id).put_double(kMinTick).put_string("9c0001").put_int(3);
  return w.take_frame();
}

std::string market_data_type(int req_id, int type) {
  FieldWriter w;
  w.put_int(58).put_int(1).put_int(req_id).put_int(type);
  return w.take_frame();
}

std::string current_time(long long epoch_seconds) {
  FieldWriter w;
  w.put_int(49).put_int(1).put_int(epoch_seconds);
  return w.take_frame();
}

// Sends a finished order in a layout close to open_order's but not equal to it: there is no order
// id, client id, shares allocation, block order flag, parent order id near the oca type, or margin
// and commission block. A change to one function therefore cannot simply be copied to the other.
std::string completed_order(const OrderRecord& o) {
  const Contract& c = o.contract;
  const OrderSpec& s = o.spec;
  FieldWriter w;
  w.put_int(101);
  w.put_int(c.con_id).put_string(c.symbol).put_string(c.sec_type).put_string(c.last_trade_date);
  w.put_double(c.strike).put_string(right_or(c, "?")).put_string(c.multiplier).put_string(c.exchange);
  w.put_string(c.currency).put_string(c.local_symbol).put_string(c.trading_class);
  w.put_string(s.action).put_double(s.total_quantity).put_string(s.order_type);
  put_price_or_zero(w, s.lmt_price);
  put_price_or_zero(w, s.aux_price);
  w.put_string(s.tif).put_string(s.oca_group).put_string(s.account).put_empty();  // openClose: empty
  w.put_int(s.origin).put_string(s.order_ref).put_int(o.perm_id);
  w.put_bool(s.outside_rth).put_bool(false).put_double(0).put_empty();  // hidden .. goodAfterTime
  w.put_empty().put_empty().put_empty().put_empty();  // faGroup, faMethod, faPercentage, faProfile
  w.put_empty().put_empty().put_int(0);               // modelCode, goodTillDate, rule80A
  w.put_empty().put_empty().put_int(0).put_empty().put_int(-1);   // percentOffset .. exemptCode
  w.put_empty().put_empty().put_empty().put_empty().put_empty();  // startingPrice .. stockRangeUpper
  w.put_int(broker::UNSET_INTEGER);                               // displaySize
  w.put_bool(false).put_bool(false).put_empty();                  // sweepToFill, allOrNone, minQty
  // The parent id and the two flags that open_order sends around here are absent.
  w.put_int(3).put_int(s.trigger_method).put_empty().put_int(0);  // ocaType .. volatilityType
  // deltaNeutralOrderType "None", as the broker writes it, brings its four fields here.
  w.put_string("None").put_empty().put_int(0).put_bool(false).put_int(0).put_empty();
  w.put_bool(false).put_int(0).put_empty().put_empty();  // continuousUpdate .. trailingPercent
  // As in open_order, zero counts mean that no legs or routing entries follow.
  w.put_empty().put_int(0).put_int(0).put_int(0);        // comboLegsDescrip, three counts
  w.put_int(broker::UNSET_INTEGER).put_int(broker::UNSET_INTEGER).put_empty();  // scale fields
  w.put_empty().put_empty().put_string("IB").put_bool(false);  // hedgeType .. notHeld
  w.put_bool(false).put_empty().put_bool(false);               // dnContract, algo, solicited
  // The status stands at index 77 and the filled quantity a few lines down at 87; the tests read
  // both by these numbers.
  w.put_string(o.status).put_bool(false).put_bool(false);      // status, randomize size / price
  w.put_int(0);                                                // conditions
  put_broker_unset(w);                                         // trailStopPrice
  put_broker_unset(w);                                         // lmtPriceOffset
  w.put_double(0).put_bool(true).put_bool(false);  // cashQty, dontUseAutoPriceForHedge, isOms
  // The filled quantity can be below the total sent near the start: an order for 100 cancelled
  // after 50 shows 50 here.
  w.put_empty().put_double(o.filled).put_int(broker::UNSET_INTEGER);  // autoCancelDate .. refFutures
  w.put_bool(false).put_string("Not an insider or substantial shareholder");
  w.put_bool(false).put_bool(false).put_int(0);  // imbalanceOnly, routeMarketableToBbo, parentPermId
  w.put_string(o.completed_time);
  // Only a cancelled order has this closing text; with another status the field is empty but still
  // sent, to keep the field count.
  w.put_string(o.status == status::kCancelled ? "Cancelled by System:\n" : "");
  return w.take_frame();
}

// The id stands alone, without the version number that the other end markers carry.
std::string completed_orders_end() {
  FieldWriter w;
  w.put_int(102);
  return w.take_frame();
}

}  // namespace tarnwick::sim::msg
