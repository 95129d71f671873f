/*
 * Builds broker messages, contracts and orders for tests, and turns client callbacks into text
 * that tests can search. Field lists become NUL-terminated payloads or length-prefixed frames, and
 * payloads can be split back into fields and joined for comparison. On the receiving side, the
 * callbacks format their arguments and pass through one recording function, which appends the line
 * under a mutex and wakes waiting threads. Callbacks that carry a contract, order, state,
 * execution or commission report store a copy first, so a test can wait for the line and then
 * inspect the details it leaves out.
 */
#include "broker_test_util.h"

#include <chrono>

namespace tarnwick::broker::testing {

// The last field gets its terminator too, so a trailing empty field survives: {"a", ""} gives
// three bytes, the letter and two NULs. An empty list gives an empty payload.
std::string payload_of(const Fields& fields) {
  std::string out;
  for (const auto& f : fields) {
    out += f;
    // Must be the character: appending the string literal "\0" would stop at its first NUL and add
    // nothing.
    out += '\0';
  }
  return out;
}

std::string frame_of(const Fields& fields) {
  const std::string payload = payload_of(fields);
  // Reserves the four prefix bytes so that the length can be written in place. It counts the
  // payload only: {"71", "2"} has a payload of 3 + 2 = 5 bytes, so the prefix holds 5 and the
  // whole frame is 9 bytes long.
  std::string out(4, '\0');
  store_u32_be(out.data(), static_cast<std::uint32_t>(payload.size()));
  return out + payload;
}

// Undoes payload_of. Each NUL closes the field begun at start, so two NULs in a row yield an empty
// field. The argument is the bare payload; a length prefix left on it would be split as if it were
// text.
Fields fields_of(std::string_view payload) {
  Fields out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < payload.size(); ++i) {
    if (payload[i] == '\0') {
      out.emplace_back(payload.substr(start, i - start));
      start = i + 1;
    }
  }
  // Keeps a last piece that lacks its terminator. When the payload ends in NUL, start equals its
  // size and no extra empty field is added.
  if (start < payload.size()) out.emplace_back(payload.substr(start));
  return out;
}

// Empty fields stay visible: {"a", "", "c"} gives "a||c". A '|' inside a field is not escaped, so
// the result is for comparing, not for splitting again.
std::string joined(const Fields& fields) {
  std::string out;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += '|';
    out += fields[i];
  }
  return out;
}

std::string num(double value) { return value == UNSET_DOUBLE ? "unset" : format_double(value); }

Contract stock(const std::string& symbol) {
  Contract c;
  c.symbol = symbol;
  c.secType = "STK";
  c.exchange = "SMART";
  c.currency = "USD";
  return c;
}

// The stop price travels in auxPrice and the limit in lmtPrice. Prices are not checked against
// each other or the action.
Order stop_limit(const std::string& action, double stop, double limit) {
  Order o;
  o.action = action;
  o.totalQuantity = 100;
  o.orderType = "STP LMT";
  o.auxPrice = stop;
  o.lmtPrice = limit;
  o.tif = "GTC";
  o.triggerMethod = 4;
  o.outsideRth = true;
  return o;
}

Contract option_contract() {
  Contract c;
  c.conId = 714623445;
  c.symbol = "AAPL";
  c.secType = "OPT";
  c.lastTradeDateOrContractMonth = "20250117";
  c.strike = 150;
  c.right = "C";
  c.multiplier = "100";
  c.exchange = "SMART";
  c.currency = "USD";
  // Repeats the symbol padded to six characters, the expiry as 250117, the right and the strike
  // times 1000 in eight digits (150 becomes 00150000). Change it together with the separate fields
  // above.
  c.localSymbol = "AAPL  250117C00150000";
  c.tradingClass = "AAPL";
  return c;
}

Contract combo_contract() {
  Contract c = stock("SPY");
  c.secType = "BAG";
  c.secIdType = "ISIN";
  c.secId = "US78462F1030";
  ComboLeg first;
  first.conId = 756733;
  first.ratio = 1;
  first.action = "BUY";
  first.exchange = "SMART";
  // Copying the first leg carries its exchange over; the fields that should differ are then set.
  // The first leg leaves openClose and the fields after it at their defaults, so the pair covers
  // both default and filled-in legs.
  ComboLeg second = first;
  second.conId = 9999;
  second.ratio = 2;
  second.action = "SELL";
  second.openClose = 2;
  second.shortSaleSlot = 1;
  second.designatedLocation = "X";
  second.exemptCode = 0;
  c.comboLegs = {first, second};
  c.deltaNeutralContract = DeltaNeutralContract{12345, 0.25, 412.5};
  return c;
}

Order everything_order() {
  // Supplies the quantity, prices, time in force and trigger settings. Only the order type is
  // replaced below, so auxPrice stays 412.5 and lmtPrice 413.
  Order o = stop_limit("BUY", 412.5, 413);
  o.orderType = "PEG BENCH";
  // Two entries, matching the two legs of combo_contract: one default-built, one with an explicit
  // value.
  o.orderComboLegs = {OrderComboLeg{}, OrderComboLeg{1.25}};
  o.smartComboRoutingParams = {{"NonGuaranteed", "1"}};
  o.ocaGroup = "oca1";
  o.openClose = "C";
  o.goodAfterTime = "20250101 09:30:00";
  o.goodTillDate = "20250201 16:00:00";
  o.faGroup = "g";
  o.faMethod = "EqualQuantity";
  o.faPercentage = "50";
  o.faProfile = "p";
  o.modelCode = "m";
  o.designatedLocation = "L";
  o.rule80A = "A";
  o.settlingFirm = "F";
  o.allOrNone = true;
  o.eTradeOnly = true;
  o.firmQuoteOnly = true;
  o.overridePercentageConstraints = true;
  o.deltaNeutralOrderType = "LMT";
  o.deltaNeutralAuxPrice = 1.5;
  o.deltaNeutralConId = 42;
  o.deltaNeutralSettlingFirm = "DF";
  o.deltaNeutralClearingAccount = "DA";
  o.deltaNeutralClearingIntent = "IB";
  o.deltaNeutralOpenClose = "O";
  o.deltaNeutralShortSale = true;
  o.deltaNeutralShortSaleSlot = 1;
  o.deltaNeutralDesignatedLocation = "DL";
  o.continuousUpdate = true;
  o.scaleInitLevelSize = 10;
  o.scaleSubsLevelSize = 5;
  o.scalePriceIncrement = 0.05;
  o.scalePriceAdjustValue = 0.01;
  o.scalePriceAdjustInterval = 60;
  o.scaleProfitOffset = 0.5;
  o.scaleAutoReset = true;
  o.scaleInitPosition = 100;
  o.scaleInitFillQty = 20;
  o.scaleRandomPercent = true;
  o.scaleTable = "t";
  o.activeStartTime = "20250101 09:30:00";
  o.activeStopTime = "20250101 16:00:00";
  o.hedgeType = "D";
  o.hedgeParam = "0.5";
  o.optOutSmartRouting = true;
  o.clearingAccount = "CA";
  o.clearingIntent = "Away";
  o.notHeld = true;
  o.algoStrategy = "Adaptive";
  o.algoParams = {{"adaptivePriority", "Normal"}, {"x", ""}};
  o.algoId = "a1";
  o.whatIf = true;
  // The second pair is empty on both sides, so code that handles the list also meets a blank
  // entry.
  o.orderMiscOptions = {{"k", "v"}, {"", ""}};
  o.solicited = true;
  o.randomizeSize = true;
  o.randomizePrice = true;
  o.referenceContractId = 8314;
  o.isPeggedChangeAmountDecrease = true;
  o.peggedChangeAmount = 0.5;
  o.referenceChangeAmount = 0.25;
  o.referenceExchangeId = "ISLAND";
  // The type is not assigned here, so this condition relies on the default of OrderCondition; the
  // other five set theirs.
  OrderCondition price;
  price.value = "150.5";
  price.conId = 265598;
  price.exchange = "SMART";
  price.triggerMethod = 2;
  OrderCondition time;
  time.type = OrderCondition::Time;
  time.isConjunctionConnection = false;
  time.isMore = false;
  time.value = "20250101 10:00:00";
  OrderCondition margin;
  margin.type = OrderCondition::Margin;
  margin.value = "30";
  OrderCondition execution;
  execution.type = OrderCondition::Execution;
  execution.secType = "STK";
  execution.exchange = "SMART";
  execution.symbol = "SPY";
  OrderCondition volume;
  volume.type = OrderCondition::Volume;
  volume.value = "100000";
  volume.conId = 756733;
  volume.exchange = "ARCA";
  OrderCondition change;
  change.type = OrderCondition::PercentChange;
  change.value = "2.5";
  change.conId = 756733;
  change.exchange = "ARCA";
  o.conditions = {price, time, margin, execution, volume, change};
  o.conditionsIgnoreRth = true;
  o.conditionsCancelOrder = true;
  o.adjustedOrderType = "STP";
  o.extOperator = "op";
  o.softDollarTier.name = "n";
  o.softDollarTier.value = "v";
  o.mifid2DecisionMaker = "dm";
  o.mifid2DecisionAlgo = "da";
  o.mifid2ExecutionTrader = "et";
  o.mifid2ExecutionAlgo = "ea";
  o.dontUseAutoPriceForHedge = true;
  o.isOmsContainer = true;
  o.discretionaryUpToLimitPrice = true;
  o.usePriceMgmtAlgo = true;
  return o;
}

namespace {
std::string b(bool v) { return v ? "1" : "0"; }
}  // namespace

// Returns a copy made while the lock is held, so callers can walk it while callbacks keep
// appending.
std::vector<RecordingWrapper::Event> RecordingWrapper::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<std::string> RecordingWrapper::texts() const {
  std::vector<std::string> out;
  // Goes through events(), which takes and releases the mutex itself. Holding mutex_ here as well
  // would lock a non-recursive mutex twice.
  for (const auto& e : events()) out.push_back(e.text);
  return out;
}

// Matches by prefix, so "position" also counts "positionEnd" lines; a trailing space in the prefix
// narrows it. An empty prefix counts every event.
std::size_t RecordingWrapper::count(std::string_view prefix) const {
  std::size_t n = 0;
  for (const auto& e : events()) n += std::string_view(e.text).starts_with(prefix) ? 1 : 0;
  return n;
}

bool RecordingWrapper::wait_for(std::string_view prefix, int ms) const {
  std::unique_lock lock(mutex_);
  // The condition is tested before sleeping and searches the whole history, so an event that came
  // earlier satisfies the wait at once. To wait for a repeat of the same line, use a prefix that
  // only the new one has. The predicate reads events_ directly because the lock is already held;
  // calling events() would lock it again.
  return changed_.wait_for(lock, std::chrono::milliseconds(ms), [&] {
    for (const auto& e : events_) {
      if (std::string_view(e.text).starts_with(prefix)) return true;
    }
    return false;
  });
}

// Must run on the thread whose id is to be stored, which is the callback's own. Subclasses can use
// it to add lines of their own.
void RecordingWrapper::record(std::string text) {
  std::lock_guard lock(mutex_);
  events_.push_back({std::move(text), std::this_thread::get_id()});
  changed_.notify_all();
}

void RecordingWrapper::nextValidId(OrderId id) { record("nextValidId " + std::to_string(id)); }
void RecordingWrapper::managedAccounts(const std::string& a) { record("managedAccounts " + a); }
void RecordingWrapper::error(int id, int code, const std::string& text) {
  record("error " + std::to_string(id) + " " + std::to_string(code) + " " + text);
}
void RecordingWrapper::connectionClosed() { record("connectionClosed"); }
void RecordingWrapper::currentTime(long t) { record("currentTime " + std::to_string(t)); }
void RecordingWrapper::position(const std::string& account, const Contract& c, double pos,
                                double avg) {
  // Stored before record(), whose mutex makes the copy visible to a thread that then finds the
  // line. The last_ members have no lock of their own, so read them only when no further callback
  // can be overwriting them.
  last_contract = c;
  record("position " + account + " " + std::to_string(c.conId) + " " + c.symbol + " " +
         c.secType + " " + c.lastTradeDateOrContractMonth + " " + num(c.strike) + " " + c.right +
         " " + c.multiplier + " " + c.exchange + " " + c.currency + " " + c.localSymbol + " " +
         c.tradingClass + " " + num(pos) + " " + num(avg));
}
void RecordingWrapper::positionEnd() { record("positionEnd"); }
void RecordingWrapper::openOrder(OrderId id, const Contract& c, const Order& o,
                                 const OrderState& s) {
  last_contract = c;
  last_order = o;
  last_state = s;
  // The limit comes before the stop, the reverse of the arguments of stop_limit: id 3 with stop
  // 151 and limit 151.5 reads "openOrder 3 AAPL BUY 100 STP LMT 151.5 151 " and then the status.
  record("openOrder " + std::to_string(id) + " " + c.symbol + " " + o.action + " " +
         num(o.totalQuantity) + " " + o.orderType + " " + num(o.lmtPrice) + " " +
         num(o.auxPrice) + " " + s.status);
}
void RecordingWrapper::openOrderEnd() { record("openOrderEnd"); }
void RecordingWrapper::orderStatus(OrderId id, const std::string& status, double filled,
                                   double remaining, double avg, long long perm, int parent,
                                   double last, int client, const std::string& why, double cap) {
  // An empty whyHeld still leaves both its spaces, so the cap price follows two spaces.
  record("orderStatus " + std::to_string(id) + " " + status + " " + num(filled) + " " +
         num(remaining) + " " + num(avg) + " " + std::to_string(perm) + " " +
         std::to_string(parent) + " " + num(last) + " " + std::to_string(client) + " " + why +
         " " + num(cap));
}
void RecordingWrapper::execDetails(int req, const Contract& c, const Execution& e) {
  last_contract = c;
  last_execution = e;
  // The request id comes first and the order id second: "execDetails -1 3 AAPL BOT 100 " is
  // request -1, order 3.
  record("execDetails " + std::to_string(req) + " " + std::to_string(e.orderId) + " " + c.symbol +
         " " + e.side + " " + num(e.shares) + " " + num(e.price));
}
void RecordingWrapper::execDetailsEnd(int req) { record("execDetailsEnd " + std::to_string(req)); }
void RecordingWrapper::commissionReport(const CommissionReport& r) {
  last_commission = r;
  record("commissionReport " + r.execId + " " + num(r.commission) + " " + r.currency + " " +
         num(r.realizedPNL) + " " + num(r.yield) + " " + std::to_string(r.yieldRedemptionDate));
}
void RecordingWrapper::completedOrder(const Contract& c, const Order& o, const OrderState& s) {
  last_contract = c;
  last_order = o;
  last_state = s;
  // This callback has no order id argument, so the line carries orderRef and permId for matching
  // it to an order.
  record("completedOrder " + c.symbol + " " + o.action + " " + num(o.totalQuantity) + " " +
         o.orderType + " " + num(o.lmtPrice) + " " + num(o.auxPrice) + " " + o.orderRef + " " +
         std::to_string(o.permId) + " " + s.status + " " + num(o.filledQuantity));
}
void RecordingWrapper::completedOrdersEnd() { record("completedOrdersEnd"); }
void RecordingWrapper::updateAccountValue(const std::string& key, const std::string& val,
                                          const std::string& currency,
                                          const std::string& account) {
  record("updateAccountValue " + key + " " + val + " " + currency + " " + account);
}
void RecordingWrapper::updatePortfolio(const Contract& c, double pos, double price, double value,
                                       double cost, double unrealized, double realized,
                                       const std::string& account) {
  last_contract = c;
  // Shows primaryExchange where the position line shows exchange, and omits strike and expiry;
  // read those from last_contract.
  record("updatePortfolio " + std::to_string(c.conId) + " " + c.symbol + " " + c.secType + " " +
         c.right + " " + c.primaryExchange + " " + c.tradingClass + " " + num(pos) + " " +
         num(price) + " " + num(value) + " " + num(cost) + " " + num(unrealized) + " " +
         num(realized) + " " + account);
}
void RecordingWrapper::updateAccountTime(const std::string& t) { record("updateAccountTime " + t); }
void RecordingWrapper::accountDownloadEnd(const std::string& a) {
  record("accountDownloadEnd " + a);
}
void RecordingWrapper::tickPrice(TickerId id, TickType field, double price, const TickAttrib& a) {
  // The three flags are joined without spaces, in the order shown: only canAutoExecute set gives
  // "100". The field is printed as its number.
  record("tickPrice " + std::to_string(id) + " " + std::to_string(field) + " " + num(price) +
         " " + b(a.canAutoExecute) + b(a.pastLimit) + b(a.preOpen));
}
void RecordingWrapper::tickSize(TickerId id, TickType field, int size) {
  record("tickSize " + std::to_string(id) + " " + std::to_string(field) + " " +
         std::to_string(size));
}
void RecordingWrapper::tickString(TickerId id, TickType field, const std::string& value) {
  record("tickString " + std::to_string(id) + " " + std::to_string(field) + " " + value);
}
void RecordingWrapper::tickGeneric(TickerId id, TickType field, double value) {
  record("tickGeneric " + std::to_string(id) + " " + std::to_string(field) + " " + num(value));
}
void RecordingWrapper::tickReqParams(int id, double minTick, const std::string& bbo, int perms) {
  record("tickReqParams " + std::to_string(id) + " " + num(minTick) + " " + bbo + " " +
         std::to_string(perms));
}
void RecordingWrapper::tickSnapshotEnd(int req) { record("tickSnapshotEnd " + std::to_string(req)); }
void RecordingWrapper::marketDataType(TickerId req, int type) {
  record("marketDataType " + std::to_string(req) + " " + std::to_string(type));
}

}  // namespace tarnwick::broker::testing
