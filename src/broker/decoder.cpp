/*
 * Reads a message id from the start of a payload and routes the remaining fields to the matching
 * reader. Order, status, execution and commission messages fill records the Decoder keeps between
 * calls, while the others go through a table indexed by id to readers that use locals. A reader
 * takes its fields in wire order, checks once for underrun, then calls the wrapper, and its bool
 * becomes the outcome. FillLookahead walks frames still waiting and shares the orderStatus field
 * reader with the decoder, so both judge a payload alike. The kept records have no lock, so calls
 * on one Decoder must not overlap.
 */
#include "broker/decoder.h"

#include <array>
#include <ostream>
#include <string>

#include "broker/order_fields.h"
#include "broker/wire.h"

namespace tarnwick::broker {
namespace {

// Contract fields in the order position and portfolio messages carry them.
void read_contract_head(FieldReader& r, Contract& c) {
  // Stops at right because the callers read the later fields themselves, some of them depending on
  // the version. read_portfolio_value spells these fields out instead, since its conId is present
  // from version 6 on.
  c.conId = r.read_int();
  r.read_string(c.symbol);
  r.read_string(c.secType);
  r.read_string(c.lastTradeDateOrContractMonth);
  c.strike = r.read_double();
  r.read_string(c.right);
}

// Pairs a price tick with the tick its size is reported under, such as BID with BID_SIZE. NOT_SET
// tells read_tick_price that the price has no size partner, so no tickSize follows.
TickType size_tick_for(TickType price_tick) {
  switch (price_tick) {
    case tick::BID: return tick::BID_SIZE;
    case tick::ASK: return tick::ASK_SIZE;
    case tick::LAST: return tick::LAST_SIZE;
    case tick::DELAYED_BID: return tick::DELAYED_BID_SIZE;
    case tick::DELAYED_ASK: return tick::DELAYED_ASK_SIZE;
    case tick::DELAYED_LAST: return tick::DELAYED_LAST_SIZE;
    default: return tick::NOT_SET;
  }
}

// Each reader below reads one message's fields after its id and, when they were all there,
// makes its callbacks; false when the message has too few fields (no callback made).

bool read_tick_price(FieldReader& r, EWrapper& w) {
  const int version = r.read_int();
  const TickerId ticker = r.read_int();
  const TickType type = r.read_int();
  const double price = r.read_double();
  // A field the version does not carry must not be read: the reader would take the next field in
  // its place or run out and drop the message. A version 1 message therefore ends at the price,
  // version 2 adds the size and version 3 the mask.
  const int size = version >= 2 ? r.read_int() : 0;
  const int mask = version >= 3 ? r.read_int() : 0;
  // One check after the last read covers all the reads above it, so values taken past the end stay
  // in locals and do not reach the wrapper.
  if (r.underrun()) return false;
  TickAttrib attrib;
  // Each flag is one bit of the mask: 5 is 4 + 1, which sets canAutoExecute and preOpen and leaves
  // pastLimit false. Below version 3 the mask is 0 and all three are false.
  attrib.canAutoExecute = (mask & 1) != 0;
  attrib.pastLimit = (mask & 2) != 0;
  attrib.preOpen = (mask & 4) != 0;
  w.tickPrice(ticker, type, price, attrib);
  const TickType size_type = size_tick_for(type);
  // The price goes out first, then its size as a separate callback. The version test keeps the
  // placeholder 0 of a version 1 message from being reported as a real size.
  if (version >= 2 && size_type != tick::NOT_SET) w.tickSize(ticker, size_type, size);
  return true;
}

bool read_tick_size(FieldReader& r, EWrapper& w) {
  // The version is passed over because the fields read here do not depend on it, but it must still
  // be consumed or each later field would shift by one.
  r.skip();  // version
  const TickerId ticker = r.read_int();
  const TickType type = r.read_int();
  const int size = r.read_int();
  if (r.underrun()) return false;
  w.tickSize(ticker, type, size);
  return true;
}

bool read_tick_generic(FieldReader& r, EWrapper& w) {
  r.skip();
  const TickerId ticker = r.read_int();
  const TickType type = r.read_int();
  const double value = r.read_double();
  if (r.underrun()) return false;
  w.tickGeneric(ticker, type, value);
  return true;
}

bool read_tick_string(FieldReader& r, EWrapper& w) {
  r.skip();
  const TickerId ticker = r.read_int();
  const TickType type = r.read_int();
  std::string value = r.read_string();
  if (r.underrun()) return false;
  w.tickString(ticker, type, value);
  return true;
}

bool read_tick_req_params(FieldReader& r, EWrapper& w) {
  // There is no version field in this layout: the ticker follows the message id directly, so a
  // skip here would lose it.
  const int ticker = r.read_int();
  const double min_tick = r.read_double();
  std::string bbo = r.read_string();
  const int permissions = r.read_int();
  if (r.underrun()) return false;
  w.tickReqParams(ticker, min_tick, bbo, permissions);
  return true;
}

bool read_tick_snapshot_end(FieldReader& r, EWrapper& w) {
  r.skip();
  const int req = r.read_int();
  if (r.underrun()) return false;
  w.tickSnapshotEnd(req);
  return true;
}

bool read_market_data_type(FieldReader& r, EWrapper& w) {
  r.skip();
  const TickerId req = r.read_int();
  const int type = r.read_int();
  if (r.underrun()) return false;
  w.marketDataType(req, type);
  return true;
}

// The orderStatus message into the strings the decoder reuses for it.
struct OrderStatusFields {
  OrderId order = 0;
  double filled = 0, remaining = 0, avg_fill = 0;
  long long perm = 0;
  int parent = 0;
  double last_fill = 0;
  int client = 0;
  double cap = 0;
};

// False when the payload has too few fields.
bool read_order_status_fields(FieldReader& r, OrderStatusFields& f, std::string& status,
                              std::string& why_held) {
  // Like tickReqParams, this layout starts without a version. The strings are written as the
  // fields are read, so after a false return they may hold part of a bad message and must not be
  // used.
  f.order = r.read_int();
  r.read_string(status);
  f.filled = r.read_double();
  f.remaining = r.read_double();
  f.avg_fill = r.read_double();
  f.perm = r.read_long();
  f.parent = r.read_int();
  f.last_fill = r.read_double();
  f.client = r.read_int();
  r.read_string(why_held);
  f.cap = r.read_double();
  return !r.underrun();
}

// The numbers go into a fresh local, but status and why_held are the decoder's own strings,
// overwritten by the next orderStatus.
bool read_order_status(FieldReader& r, EWrapper& w, std::string& status, std::string& why_held) {
  OrderStatusFields f;
  if (!read_order_status_fields(r, f, status, why_held)) return false;
  w.orderStatus(f.order, status, f.filled, f.remaining, f.avg_fill, f.perm, f.parent, f.last_fill,
                f.client, why_held, f.cap);
  return true;
}

bool read_error(FieldReader& r, EWrapper& w) {
  r.skip();
  const int req = r.read_int();
  const int code = r.read_int();
  std::string text = r.read_string();
  if (r.underrun()) return false;
  w.error(req, code, text);
  return true;
}

// Nothing follows the id that is needed, so this reader cannot fail and the message is delivered
// whatever else it holds.
bool read_completed_orders_end(FieldReader&, EWrapper& w) {
  w.completedOrdersEnd();
  return true;
}

bool read_open_order_end(FieldReader& r, EWrapper& w) {
  // The version is the one field expected here; a payload holding just the id is dropped instead
  // of being taken as the end of the list.
  r.skip();
  if (r.underrun()) return false;
  w.openOrderEnd();
  return true;
}

bool read_account_value(FieldReader& r, EWrapper& w) {
  r.skip();
  std::string key = r.read_string();
  std::string value = r.read_string();
  std::string currency = r.read_string();
  std::string account = r.read_string();
  if (r.underrun()) return false;
  w.updateAccountValue(key, value, currency, account);
  return true;
}

bool read_portfolio_value(FieldReader& r, EWrapper& w) {
  const int version = r.read_int();
  Contract c;
  // The version tests must stay at the places where their fields sit on the wire. Version 7, for
  // example, carries conId, multiplier, primaryExchange, localSymbol, the three cost figures and
  // the account, but no tradingClass; version 5 also lacks conId, multiplier and primaryExchange.
  if (version >= 6) c.conId = r.read_int();
  r.read_string(c.symbol);
  r.read_string(c.secType);
  r.read_string(c.lastTradeDateOrContractMonth);
  c.strike = r.read_double();
  r.read_string(c.right);
  if (version >= 7) {
    r.read_string(c.multiplier);
    r.read_string(c.primaryExchange);
  }
  r.read_string(c.currency);
  if (version >= 2) r.read_string(c.localSymbol);
  if (version >= 8) r.read_string(c.tradingClass);
  const double position = r.read_double();
  const double market_price = r.read_double();
  const double market_value = r.read_double();
  // Below version 3 these zeros are passed on as they are, so a zero average cost can mean that
  // the message did not carry one. The account is likewise empty below version 4.
  double average_cost = 0.0, unrealized = 0.0, realized = 0.0;
  if (version >= 3) {
    average_cost = r.read_double();
    unrealized = r.read_double();
    realized = r.read_double();
  }
  std::string account;
  if (version >= 4) r.read_string(account);
  if (r.underrun()) return false;
  w.updatePortfolio(c, position, market_price, market_value, average_cost, unrealized, realized,
                    account);
  return true;
}

bool read_account_time(FieldReader& r, EWrapper& w) {
  r.skip();
  std::string stamp = r.read_string();
  if (r.underrun()) return false;
  w.updateAccountTime(stamp);
  return true;
}

bool read_account_download_end(FieldReader& r, EWrapper& w) {
  r.skip();
  std::string account = r.read_string();
  if (r.underrun()) return false;
  w.accountDownloadEnd(account);
  return true;
}

bool read_next_valid_id(FieldReader& r, EWrapper& w) {
  r.skip();
  const OrderId next = r.read_int();
  if (r.underrun()) return false;
  w.nextValidId(next);
  return true;
}

bool read_managed_accounts(FieldReader& r, EWrapper& w) {
  r.skip();
  std::string accounts = r.read_string();
  if (r.underrun()) return false;
  w.managedAccounts(accounts);
  return true;
}

bool read_current_time(FieldReader& r, EWrapper& w) {
  r.skip();
  const long time = static_cast<long>(r.read_long());
  if (r.underrun()) return false;
  w.currentTime(time);
  return true;
}

// The execDetails message into the records the decoder reuses for it. It writes every field of
// the execution; the contract's fields it leaves alone keep their defaults, as nothing else
// writes these records.
bool read_execution(FieldReader& r, EWrapper& w, Contract& c, Execution& e) {
  // The request id comes first, with no version before it. A message that runs short leaves the
  // reused records partly overwritten, which does no harm to the next one because it writes the
  // same fields again before its callback.
  const int req = r.read_int();
  e.orderId = r.read_int();
  read_contract_head(r, c);
  r.read_string(c.multiplier);
  r.read_string(c.exchange);
  r.read_string(c.currency);
  r.read_string(c.localSymbol);
  r.read_string(c.tradingClass);
  r.read_string(e.execId);
  r.read_string(e.time);
  r.read_string(e.acctNumber);
  r.read_string(e.exchange);
  r.read_string(e.side);
  e.shares = r.read_double();
  e.price = r.read_double();
  e.permId = r.read_long();
  e.clientId = r.read_int();
  e.liquidation = r.read_int();
  e.cumQty = r.read_double();
  e.avgPrice = r.read_double();
  r.read_string(e.orderRef);
  r.read_string(e.evRule);
  e.evMultiplier = r.read_double();
  r.read_string(e.modelCode);
  e.lastLiquidity = r.read_int();
  if (r.underrun()) return false;
  w.execDetails(req, c, e);
  return true;
}

bool read_execution_end(FieldReader& r, EWrapper& w) {
  r.skip();
  const int req = r.read_int();
  if (r.underrun()) return false;
  w.execDetailsEnd(req);
  return true;
}

// The commissionReport message into the record the decoder reuses for it (every field written).
bool read_commission_report(FieldReader& r, EWrapper& w, CommissionReport& report) {
  r.skip();
  r.read_string(report.execId);
  report.commission = r.read_double();
  r.read_string(report.currency);
  report.realizedPNL = r.read_double();
  report.yield = r.read_double();
  report.yieldRedemptionDate = r.read_int();
  if (r.underrun()) return false;
  w.commissionReport(report);
  return true;
}

bool read_position(FieldReader& r, EWrapper& w) {
  // Here the version is kept because it decides two fields: tradingClass is present from version 2
  // and the average cost from version 3. A version 2 message reports an average cost of 0.0.
  const int version = r.read_int();
  std::string account = r.read_string();
  Contract c;
  read_contract_head(r, c);
  r.read_string(c.multiplier);
  r.read_string(c.exchange);
  r.read_string(c.currency);
  r.read_string(c.localSymbol);
  if (version >= 2) r.read_string(c.tradingClass);
  const double position = r.read_double();
  const double avg_cost = version >= 3 ? r.read_double() : 0.0;
  if (r.underrun()) return false;
  w.position(account, c, position, avg_cost);
  return true;
}

bool read_position_end(FieldReader& r, EWrapper& w) {
  r.skip();
  if (r.underrun()) return false;
  w.positionEnd();
  return true;
}

using MessageReader = bool (*)(FieldReader&, EWrapper&);

// The reader of each message id the client handles (the orders, order states, executions and
// commission reports aside, which the decoder reads into its reused records); null for the
// others.
constexpr std::size_t kMessageIds = incoming::COMPLETED_ORDERS_END + 1;
// Built at compile time, with the entries not assigned left null. The array ends at
// COMPLETED_ORDERS_END (102), so it has 103 entries; a reader for a higher id needs kMessageIds
// raised first, or the constant expression fails to compile.
constexpr std::array<MessageReader, kMessageIds> kReaders = [] {
  std::array<MessageReader, kMessageIds> t{};
  t[incoming::TICK_PRICE] = read_tick_price;
  t[incoming::TICK_SIZE] = read_tick_size;
  t[incoming::TICK_GENERIC] = read_tick_generic;
  t[incoming::TICK_STRING] = read_tick_string;
  t[incoming::TICK_REQ_PARAMS] = read_tick_req_params;
  t[incoming::TICK_SNAPSHOT_END] = read_tick_snapshot_end;
  t[incoming::MARKET_DATA_TYPE] = read_market_data_type;
  t[incoming::ERR_MSG] = read_error;
  t[incoming::COMPLETED_ORDERS_END] = read_completed_orders_end;
  t[incoming::OPEN_ORDER_END] = read_open_order_end;
  t[incoming::ACCT_VALUE] = read_account_value;
  t[incoming::PORTFOLIO_VALUE] = read_portfolio_value;
  t[incoming::ACCT_UPDATE_TIME] = read_account_time;
  t[incoming::ACCT_DOWNLOAD_END] = read_account_download_end;
  t[incoming::NEXT_VALID_ID] = read_next_valid_id;
  t[incoming::MANAGED_ACCTS] = read_managed_accounts;
  t[incoming::CURRENT_TIME] = read_current_time;
  t[incoming::EXECUTION_DATA_END] = read_execution_end;
  t[incoming::POSITION_DATA] = read_position;
  t[incoming::POSITION_END] = read_position_end;
  return t;
}();

constexpr std::string_view kShort = "too few fields";

}  // namespace

// Copying from constant default objects lets the strings keep the buffers they have, where
// assigning a temporary could move its empty strings in. The statics are built once, at the first
// call.
void Decoder::reset_order_records() {
  static const Contract kContract;
  static const Order kOrder;
  static const OrderState kState;
  contract_ = kContract;
  order_ = kOrder;
  state_ = kState;
}

// Returns the outcome as well as logging, so a caller can end with a single return. std::endl
// flushes, which puts the line on the console at once.
Decoder::Outcome Decoder::dropped(int id, std::string_view why) {
  if (log_ != nullptr) *log_ << "Broker message " << id << " dropped: " << why << std::endl;
  return Outcome::kDropped;
}

// Fits readers whose false means too few fields and nothing else. The two order messages can also
// fail on a condition type, so they call dropped() with their own reason.
Decoder::Outcome Decoder::delivered_or_dropped(int id, bool delivered) {
  return delivered ? Outcome::kDelivered : dropped(id, kShort);
}

// Names an id once per Decoder, using one bit for each id from 0 to 1023. The first message with
// id 200 is logged and the second returns quietly; ids such as -1 or 5000 have no bit and are not
// logged at all.
Decoder::Outcome Decoder::unknown(int id) {
  if (id >= 0 && static_cast<std::size_t>(id) < unknown_seen_.size()) {
    if (unknown_seen_.test(static_cast<std::size_t>(id))) return Outcome::kUnknown;
    unknown_seen_.set(static_cast<std::size_t>(id));
  } else {
    return Outcome::kUnknown;  // ids out of any known range are not worth a line each
  }
  if (log_ != nullptr) *log_ << "Broker message " << id << " not handled - skipped" << std::endl;
  return Outcome::kUnknown;
}

Decoder::Outcome Decoder::decode_open_order(FieldReader& r, std::string_view payload) {
  // The order's last report again with a new status: the records read then, with that status.
  if (const auto status = open_order_report_.repeated_status(payload)) {
    // The other fields still hold what the last full read put there, so just the status needs
    // replacing. This holds as long as the remembered report and the records are changed together.
    assign_received_text(state_.status, *status);
    wrapper_.openOrder(open_order_id_, contract_, order_, state_);
    return Outcome::kDelivered;
  }
  // read_open_order sets every field itself: the records need no reset.
  std::size_t status_at = 0;
  if (!read_open_order(r, open_order_id_, contract_, order_, state_, &status_at)) {
    // A failed read may have replaced some of the fields, so the records no longer match the
    // remembered report. Forgetting it forces the next open order through a full read.
    open_order_report_.forget();
    return dropped(incoming::OPEN_ORDER, r.underrun() ? kShort : "unknown order condition type");
  }
  // Remembered before the callback, so if the callback throws, the report and the records still
  // agree.
  open_order_report_.remember(payload, status_at);
  wrapper_.openOrder(open_order_id_, contract_, order_, state_);
  return Outcome::kDelivered;
}

Decoder::Outcome Decoder::decode_completed_order(FieldReader& r) {
  open_order_report_.forget();  // the records are the completed order's now
  reset_order_records();
  if (!read_completed_order(r, contract_, order_, state_)) {
    return dropped(incoming::COMPLETED_ORDER,
                   r.underrun() ? kShort : "unknown order condition type");
  }
  wrapper_.completedOrder(contract_, order_, state_);
  return Outcome::kDelivered;
}

// Walks the waiting frames in order without delivering them. Given an execution, an open order 7
// of size 100, a "Submitted" status and then a "Filled" one, it returns the fill with
// frames_before 3 and leaves one entry, order 7 with 100, in sizes_ahead_.
std::optional<FillAhead> FillLookahead::find(const FrameSplitter& frames) {
  std::optional<FillAhead> found;
  std::size_t ahead = 0;
  sizes_ahead_.clear();
  // Whether the frame is a step of an order's progress, passed over on the way to a fill.
  const auto passed_over = [&](std::string_view payload) {
    FieldReader r(payload);
    const std::string_view id_text = r.raw();
    if (id_text.empty()) return false;
    switch (parse_int(id_text)) {
      case incoming::EXECUTION_DATA:
      case incoming::COMMISSION_REPORT:
        ++ahead;
        return true;
      case incoming::OPEN_ORDER: {
        // Its id, the contract's eleven fields, the action, then the size.
        OrderSizeAhead size;
        size.order_id = r.read_int();
        r.skip(12);
        size.total_quantity = r.read_double();
        // A report too short to give its size ends the look, since a change of size could
        // otherwise go unnoticed. Nothing has been counted or stored for it at this point.
        if (r.underrun()) return false;
        sizes_ahead_.push_back(size);
        ++ahead;
        return true;
      }
      case incoming::ORDER_STATUS: {
        OrderStatusFields f;
        // Reads into the lookahead's own strings, leaving the decoder's untouched. A status the
        // decoder would drop for too few fields ends the look here.
        if (!read_order_status_fields(r, f, status_, why_held_)) return false;
        // A working order's progress on its way to the fill is passed over.
        if (status_ == "Submitted" || status_ == "PreSubmitted") {
          ++ahead;
          return true;
        }
        // Returns false for the fill too: the search is over, and ahead then counts just the
        // frames in front of it. Other statuses, such as a cancellation, end the look with nothing
        // found.
        if (status_ == "Filled") found = FillAhead{f.order, f.avg_fill, ahead};
        return false;
      }
      default:
        return false;
    }
  };
  bool stopped = false;
  frames.peek([&](std::string_view payload) {
    if (passed_over(payload)) return true;
    stopped = true;
    return false;
  });
  // Finding a fill also counts as stopping, so this is false whenever find() returns one. With no
  // frames waiting, nothing stops the walk and it is true.
  only_progress_ahead_ = !stopped;
  // Sizes gathered before a look that found no fill belong to nothing, so callers see an empty
  // list.
  if (!found) sizes_ahead_.clear();
  return found;
}

Decoder::Outcome Decoder::decode(std::string_view payload) {
  FieldReader r(payload);
  const std::string_view id_text = r.raw();
  // The 0 merely fills the id's place in the console line, as the payload gave none.
  if (id_text.empty()) return dropped(0, "no message id");
  const int id = parse_int(id_text);
  switch (id) {
    // Gets the whole payload besides the reader, because a repeat is recognised by comparing it
    // with the remembered report.
    case incoming::OPEN_ORDER: return decode_open_order(r, payload);
    case incoming::COMPLETED_ORDER: return decode_completed_order(r);
    case incoming::ORDER_STATUS:
      return delivered_or_dropped(id, read_order_status(r, wrapper_, status_, why_held_));
    case incoming::EXECUTION_DATA:
      return delivered_or_dropped(id, read_execution(r, wrapper_, execution_contract_, execution_));
    case incoming::COMMISSION_REPORT:
      return delivered_or_dropped(id, read_commission_report(r, wrapper_, commission_));
    default: break;
  }
  // Ids outside the table, negative or above 102, give null instead of an index past its ends.
  // Gaps inside it, such as 10, are null as well, and both kinds go to unknown().
  const MessageReader read =
      id >= 0 && static_cast<std::size_t>(id) < kReaders.size() ? kReaders[id] : nullptr;
  if (read == nullptr) return unknown(id);
  return delivered_or_dropped(id, read(r, wrapper_));
}

}  // namespace tarnwick::broker
