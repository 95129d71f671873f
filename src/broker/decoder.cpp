#include "broker/decoder.h"

#include <ostream>
#include <string>

#include "broker/wire.h"

namespace tarnwick::broker {
namespace {

// Reads a count that drives a repeated group; negative counts read as none.
int read_count(FieldReader& r) {
  const int n = r.read_int();
  return n > 0 ? n : 0;
}

// Reads one order condition after its type; false for a type whose layout is unknown.
bool read_condition(FieldReader& r, int type, OrderCondition& c) {
  c.type = type;
  c.isConjunctionConnection = r.raw() == "a";
  switch (type) {
    case OrderCondition::Execution:
      r.read_string(c.secType);
      r.read_string(c.exchange);
      r.read_string(c.symbol);
      return true;
    case OrderCondition::Time:
    case OrderCondition::Margin:
      c.isMore = r.read_bool();
      r.read_string(c.value);
      return true;
    case OrderCondition::Price:
    case OrderCondition::Volume:
    case OrderCondition::PercentChange:
      c.isMore = r.read_bool();
      r.read_string(c.value);
      c.conId = r.read_int();
      r.read_string(c.exchange);
      if (type == OrderCondition::Price) c.triggerMethod = r.read_int();
      return true;
    default:
      return false;
  }
}

void read_tag_values(FieldReader& r, std::vector<TagValue>& out) {
  const int n = read_count(r);
  for (int i = 0; i < n && !r.underrun(); ++i) {
    TagValue tv;
    r.read_string(tv.tag);
    r.read_string(tv.value);
    out.push_back(std::move(tv));
  }
}

// Combo legs, their order prices and the SMART combo routing parameters, as both order
// layouts carry them.
void read_combo_groups(FieldReader& r, Contract& c, Order& o) {
  const int legs = read_count(r);
  for (int i = 0; i < legs && !r.underrun(); ++i) {
    ComboLeg leg;
    leg.conId = r.read_int();
    leg.ratio = r.read_int();
    r.read_string(leg.action);
    r.read_string(leg.exchange);
    leg.openClose = r.read_int();
    leg.shortSaleSlot = r.read_int();
    r.read_string(leg.designatedLocation);
    leg.exemptCode = r.read_int();
    c.comboLegs.push_back(std::move(leg));
  }
  const int order_legs = read_count(r);
  for (int i = 0; i < order_legs && !r.underrun(); ++i) {
    o.orderComboLegs.push_back(OrderComboLeg{r.read_double_max()});
  }
  read_tag_values(r, o.smartComboRoutingParams);
}

void read_scale_group(FieldReader& r, Order& o) {
  o.scaleInitLevelSize = r.read_int_max();
  o.scaleSubsLevelSize = r.read_int_max();
  o.scalePriceIncrement = r.read_double_max();
  if (o.scalePriceIncrement != UNSET_DOUBLE && o.scalePriceIncrement > 0.0) {
    o.scalePriceAdjustValue = r.read_double_max();
    o.scalePriceAdjustInterval = r.read_int_max();
    o.scaleProfitOffset = r.read_double_max();
    o.scaleAutoReset = r.read_bool();
    o.scaleInitPosition = r.read_int_max();
    o.scaleInitFillQty = r.read_int_max();
    o.scaleRandomPercent = r.read_bool();
  }
}

void read_peg_bench_group(FieldReader& r, Order& o) {
  if (o.orderType == "PEG BENCH") {
    o.referenceContractId = r.read_int();
    o.isPeggedChangeAmountDecrease = r.read_bool();
    o.peggedChangeAmount = r.read_double();
    o.referenceChangeAmount = r.read_double();
    r.read_string(o.referenceExchangeId);
  }
}

// The order conditions with their two flags; false for a condition type whose layout is unknown.
bool read_conditions(FieldReader& r, Order& o) {
  const int conditions = read_count(r);
  if (conditions > 0) {
    for (int i = 0; i < conditions && !r.underrun(); ++i) {
      OrderCondition cond;
      if (!read_condition(r, r.read_int(), cond)) return false;
      o.conditions.push_back(std::move(cond));
    }
    o.conditionsIgnoreRth = r.read_bool();
    o.conditionsCancelOrder = r.read_bool();
  }
  return true;
}

// The contract at the head of both order layouts.
void read_order_contract(FieldReader& r, Contract& c) {
  c.conId = r.read_int();
  r.read_string(c.symbol);
  r.read_string(c.secType);
  r.read_string(c.lastTradeDateOrContractMonth);
  c.strike = r.read_double();
  r.read_string(c.right);
  r.read_string(c.multiplier);
  r.read_string(c.exchange);
  r.read_string(c.currency);
  r.read_string(c.localSymbol);
  r.read_string(c.tradingClass);
}

// The open order layout, field for field; false when the message cannot be read whole.
bool read_open_order(FieldReader& r, OrderId& orderId, Contract& c, Order& o, OrderState& s) {
  orderId = r.read_int();
  o.orderId = orderId;
  read_order_contract(r, c);

  r.read_string(o.action);
  o.totalQuantity = r.read_double();
  r.read_string(o.orderType);
  o.lmtPrice = r.read_double_max();
  o.auxPrice = r.read_double_max();
  r.read_string(o.tif);
  r.read_string(o.ocaGroup);
  r.read_string(o.account);
  r.read_string(o.openClose);
  o.origin = r.read_int();
  r.read_string(o.orderRef);
  o.clientId = r.read_int();
  o.permId = r.read_long();
  o.outsideRth = r.read_bool();
  o.hidden = r.read_bool();
  o.discretionaryAmt = r.read_double();
  r.read_string(o.goodAfterTime);
  r.skip();  // shares allocation, no longer used
  r.read_string(o.faGroup);
  r.read_string(o.faMethod);
  r.read_string(o.faPercentage);
  r.read_string(o.faProfile);
  r.read_string(o.modelCode);
  r.read_string(o.goodTillDate);
  r.read_string(o.rule80A);
  o.percentOffset = r.read_double_max();
  r.read_string(o.settlingFirm);
  o.shortSaleSlot = r.read_int();
  r.read_string(o.designatedLocation);
  o.exemptCode = r.read_int();
  o.auctionStrategy = r.read_int();
  o.startingPrice = r.read_double_max();
  o.stockRefPrice = r.read_double_max();
  o.delta = r.read_double_max();
  o.stockRangeLower = r.read_double_max();
  o.stockRangeUpper = r.read_double_max();
  o.displaySize = r.read_int();
  o.blockOrder = r.read_bool();
  o.sweepToFill = r.read_bool();
  o.allOrNone = r.read_bool();
  o.minQty = r.read_int_max();
  o.ocaType = r.read_int();
  o.eTradeOnly = r.read_bool();
  o.firmQuoteOnly = r.read_bool();
  o.nbboPriceCap = r.read_double_max();
  o.parentId = r.read_int();
  o.triggerMethod = r.read_int();
  o.volatility = r.read_double_max();
  o.volatilityType = r.read_int();
  r.read_string(o.deltaNeutralOrderType);
  o.deltaNeutralAuxPrice = r.read_double_max();
  if (!o.deltaNeutralOrderType.empty()) {
    o.deltaNeutralConId = r.read_int();
    r.read_string(o.deltaNeutralSettlingFirm);
    r.read_string(o.deltaNeutralClearingAccount);
    r.read_string(o.deltaNeutralClearingIntent);
    r.read_string(o.deltaNeutralOpenClose);
    o.deltaNeutralShortSale = r.read_bool();
    o.deltaNeutralShortSaleSlot = r.read_int();
    r.read_string(o.deltaNeutralDesignatedLocation);
  }
  o.continuousUpdate = r.read_bool();
  o.referencePriceType = r.read_int();
  o.trailStopPrice = r.read_double_max();
  o.trailingPercent = r.read_double_max();
  o.basisPoints = r.read_double_max();
  o.basisPointsType = r.read_int_max();
  r.read_string(c.comboLegsDescrip);

  read_combo_groups(r, c, o);

  read_scale_group(r, o);
  r.read_string(o.hedgeType);
  if (!o.hedgeType.empty()) r.read_string(o.hedgeParam);
  o.optOutSmartRouting = r.read_bool();
  r.read_string(o.clearingAccount);
  r.read_string(o.clearingIntent);
  o.notHeld = r.read_bool();
  if (r.read_bool()) {
    DeltaNeutralContract dnc;
    dnc.conId = r.read_int();
    dnc.delta = r.read_double();
    dnc.price = r.read_double();
    c.deltaNeutralContract = dnc;
  }
  r.read_string(o.algoStrategy);
  if (!o.algoStrategy.empty()) read_tag_values(r, o.algoParams);
  o.solicited = r.read_bool();
  o.whatIf = r.read_bool();

  r.read_string(s.status);
  r.read_string(s.initMarginBefore);
  r.read_string(s.maintMarginBefore);
  r.read_string(s.equityWithLoanBefore);
  r.read_string(s.initMarginChange);
  r.read_string(s.maintMarginChange);
  r.read_string(s.equityWithLoanChange);
  r.read_string(s.initMarginAfter);
  r.read_string(s.maintMarginAfter);
  r.read_string(s.equityWithLoanAfter);
  s.commission = r.read_double_max();
  s.minCommission = r.read_double_max();
  s.maxCommission = r.read_double_max();
  r.read_string(s.commissionCurrency);
  r.read_string(s.warningText);

  o.randomizeSize = r.read_bool();
  o.randomizePrice = r.read_bool();
  read_peg_bench_group(r, o);
  if (!read_conditions(r, o)) return false;
  r.read_string(o.adjustedOrderType);
  o.triggerPrice = r.read_double_max();
  o.trailStopPrice = r.read_double_max();
  o.lmtPriceOffset = r.read_double_max();
  o.adjustedStopPrice = r.read_double_max();
  o.adjustedStopLimitPrice = r.read_double_max();
  o.adjustedTrailingAmount = r.read_double_max();
  o.adjustableTrailingUnit = r.read_int();
  r.read_string(o.softDollarTier.name);
  r.read_string(o.softDollarTier.value);
  r.read_string(o.softDollarTier.displayName);
  o.cashQty = r.read_double_max();
  o.dontUseAutoPriceForHedge = r.read_bool();
  o.isOmsContainer = r.read_bool();
  o.discretionaryUpToLimitPrice = r.read_bool();
  const std::string_view mgmt = r.raw();
  if (!mgmt.empty()) o.usePriceMgmtAlgo = parse_long(mgmt) != 0;
  return !r.underrun();
}

// The completed order layout, field for field: no order id, no client id, none of the open
// order's margin fields; the final state and when it was reached at the end.
bool read_completed_order(FieldReader& r, Contract& c, Order& o, OrderState& s) {
  read_order_contract(r, c);

  r.read_string(o.action);
  o.totalQuantity = r.read_double();
  r.read_string(o.orderType);
  o.lmtPrice = r.read_double_max();
  o.auxPrice = r.read_double_max();
  r.read_string(o.tif);
  r.read_string(o.ocaGroup);
  r.read_string(o.account);
  r.read_string(o.openClose);
  o.origin = r.read_int();
  r.read_string(o.orderRef);
  o.permId = r.read_long();
  o.outsideRth = r.read_bool();
  o.hidden = r.read_bool();
  o.discretionaryAmt = r.read_double();
  r.read_string(o.goodAfterTime);
  r.read_string(o.faGroup);
  r.read_string(o.faMethod);
  r.read_string(o.faPercentage);
  r.read_string(o.faProfile);
  r.read_string(o.modelCode);
  r.read_string(o.goodTillDate);
  r.read_string(o.rule80A);
  o.percentOffset = r.read_double_max();
  r.read_string(o.settlingFirm);
  o.shortSaleSlot = r.read_int();
  r.read_string(o.designatedLocation);
  o.exemptCode = r.read_int();
  o.startingPrice = r.read_double_max();
  o.stockRefPrice = r.read_double_max();
  o.delta = r.read_double_max();
  o.stockRangeLower = r.read_double_max();
  o.stockRangeUpper = r.read_double_max();
  o.displaySize = r.read_int();
  o.sweepToFill = r.read_bool();
  o.allOrNone = r.read_bool();
  o.minQty = r.read_int_max();
  o.ocaType = r.read_int();
  o.triggerMethod = r.read_int();
  o.volatility = r.read_double_max();
  o.volatilityType = r.read_int();
  r.read_string(o.deltaNeutralOrderType);
  o.deltaNeutralAuxPrice = r.read_double_max();
  if (!o.deltaNeutralOrderType.empty()) {  // four fields here, not the open order's eight
    o.deltaNeutralConId = r.read_int();
    o.deltaNeutralShortSale = r.read_bool();
    o.deltaNeutralShortSaleSlot = r.read_int();
    r.read_string(o.deltaNeutralDesignatedLocation);
  }
  o.continuousUpdate = r.read_bool();
  o.referencePriceType = r.read_int();
  o.trailStopPrice = r.read_double_max();
  o.trailingPercent = r.read_double_max();
  r.read_string(c.comboLegsDescrip);
  read_combo_groups(r, c, o);
  read_scale_group(r, o);
  r.read_string(o.hedgeType);
  if (!o.hedgeType.empty()) r.read_string(o.hedgeParam);
  r.read_string(o.clearingAccount);
  r.read_string(o.clearingIntent);
  o.notHeld = r.read_bool();
  if (r.read_bool()) {
    DeltaNeutralContract dnc;
    dnc.conId = r.read_int();
    dnc.delta = r.read_double();
    dnc.price = r.read_double();
    c.deltaNeutralContract = dnc;
  }
  r.read_string(o.algoStrategy);
  if (!o.algoStrategy.empty()) read_tag_values(r, o.algoParams);
  o.solicited = r.read_bool();
  r.read_string(s.status);
  o.randomizeSize = r.read_bool();
  o.randomizePrice = r.read_bool();
  read_peg_bench_group(r, o);
  if (!read_conditions(r, o)) return false;
  o.trailStopPrice = r.read_double_max();
  o.lmtPriceOffset = r.read_double_max();
  o.cashQty = r.read_double_max();
  o.dontUseAutoPriceForHedge = r.read_bool();
  o.isOmsContainer = r.read_bool();
  r.read_string(o.autoCancelDate);
  o.filledQuantity = r.read_double_max();
  o.refFuturesConId = r.read_int();
  o.autoCancelParent = r.read_bool();
  r.read_string(o.shareholder);
  o.imbalanceOnly = r.read_bool();
  o.routeMarketableToBbo = r.read_bool();
  o.parentPermId = r.read_long();
  r.read_string(s.completedTime);
  r.read_string(s.completedStatus);
  return !r.underrun();
}

// Contract fields in the order position and portfolio messages carry them.
void read_contract_head(FieldReader& r, Contract& c) {
  c.conId = r.read_int();
  r.read_string(c.symbol);
  r.read_string(c.secType);
  r.read_string(c.lastTradeDateOrContractMonth);
  c.strike = r.read_double();
  r.read_string(c.right);
}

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

}  // namespace

void Decoder::reset_order_records() {
  static const Contract kContract;
  static const Order kOrder;
  static const OrderState kState;
  contract_ = kContract;
  order_ = kOrder;
  state_ = kState;
}

Decoder::Outcome Decoder::dropped(int id, std::string_view why) {
  if (log_ != nullptr) *log_ << "Broker message " << id << " dropped: " << why << std::endl;
  return Outcome::kDropped;
}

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

Decoder::Outcome Decoder::decode(std::string_view payload) {
  FieldReader r(payload);
  const std::string_view id_text = r.raw();
  if (id_text.empty()) return dropped(0, "no message id");
  const int id = parse_int(id_text);
  constexpr std::string_view kShort = "too few fields";

  switch (id) {
    case incoming::TICK_PRICE: {
      const int version = r.read_int();
      const TickerId ticker = r.read_int();
      const TickType type = r.read_int();
      const double price = r.read_double();
      const int size = version >= 2 ? r.read_int() : 0;
      const int mask = version >= 3 ? r.read_int() : 0;
      if (r.underrun()) return dropped(id, kShort);
      TickAttrib attrib;
      attrib.canAutoExecute = (mask & 1) != 0;
      attrib.pastLimit = (mask & 2) != 0;
      attrib.preOpen = (mask & 4) != 0;
      wrapper_.tickPrice(ticker, type, price, attrib);
      const TickType size_type = size_tick_for(type);
      if (version >= 2 && size_type != tick::NOT_SET) wrapper_.tickSize(ticker, size_type, size);
      return Outcome::kDelivered;
    }
    case incoming::TICK_SIZE: {
      r.skip();  // version
      const TickerId ticker = r.read_int();
      const TickType type = r.read_int();
      const int size = r.read_int();
      if (r.underrun()) return dropped(id, kShort);
      wrapper_.tickSize(ticker, type, size);
      return Outcome::kDelivered;
    }
    case incoming::TICK_GENERIC: {
      r.skip();
      const TickerId ticker = r.read_int();
      const TickType type = r.read_int();
      const double value = r.read_double();
      if (r.underrun()) return dropped(id, kShort);
      wrapper_.tickGeneric(ticker, type, value);
      return Outcome::kDelivered;
    }
    case incoming::TICK_STRING: {
      r.skip();
      const TickerId ticker = r.read_int();
      const TickType type = r.read_int();
      std::string value = r.read_string();
      if (r.underrun()) return dropped(id, kShort);
      wrapper_.tickString(ticker, type, value);
      return Outcome::kDelivered;
    }
    case incoming::TICK_REQ_PARAMS: {
      const int ticker = r.read_int();
      const double min_tick = r.read_double();
      std::string bbo = r.read_string();
      const int permissions = r.read_int();
      if (r.underrun()) return dropped(id, kShort);
      wrapper_.tickReqParams(ticker, min_tick, bbo, permissions);
      return Outcome::kDelivered;
    }
    case incoming::TICK_SNAPSHOT_END: {
      r.skip();
      const int req = r.read_int();
      if (r.underrun()) return dropped(id, kShort);
      wrapper_.tickSnapshotEnd(req);
      return Outcome::kDelivered;
    }
    case incoming::MARKET_DATA_TYPE: {
      r.skip();
      const TickerId req = r.read_int();
      const int type = r.read_int();
      if (r.underrun()) return dropped(id, kShort);
      wrapper_.marketDataType(req, type);
      return Outcome::kDelivered;
    }
    case incoming::ORDER_STATUS: {
      const OrderId order = r.read_int();
      std::string status = r.read_string();
      const double filled = r.read_double();
      const double remaining = r.read_double();
      const double avg_fill = r.read_double();
      const long long perm = r.read_long();
      const int parent = r.read_int();
      const double last_fill = r.read_double();
      const int client = r.read_int();
      std::string why_held = r.read_string();
      const double cap = r.read_double();
      if (r.underrun()) return dropped(id, kShort);
      wrapper_.orderStatus(order, status, filled, remaining, avg_fill, perm, parent, last_fill,
                           client, why_held, cap);
      return Outcome::kDelivered;
    }
    case incoming::ERR_MSG: {
      r.skip();
      const int req = r.read_int();
      const int code = r.read_int();
      std::string text = r.read_string();
      if (r.underrun()) return dropped(id, kShort);
      wrapper_.error(req, code, text);
      return Outcome::kDelivered;
    }
    case incoming::OPEN_ORDER: {
      reset_order_records();
      OrderId order_id = 0;
      if (!read_open_order(r, order_id, contract_, order_, state_)) {
        return dropped(id, r.underrun() ? kShort : "unknown order condition type");
      }
      wrapper_.openOrder(order_id, contract_, order_, state_);
      return Outcome::kDelivered;
    }
    case incoming::COMPLETED_ORDER: {
      reset_order_records();
      if (!read_completed_order(r, contract_, order_, state_)) {
        return dropped(id, r.underrun() ? kShort : "unknown order condition type");
      }
      wrapper_.completedOrder(contract_, order_, state_);
      return Outcome::kDelivered;
    }
    case incoming::COMPLETED_ORDERS_END:
      wrapper_.completedOrdersEnd();
      return Outcome::kDelivered;
    case incoming::OPEN_ORDER_END:
      r.skip();
      if (r.underrun()) return dropped(id, kShort);
      wrapper_.openOrderEnd();
      return Outcome::kDelivered;
    case incoming::ACCT_VALUE: {
      r.skip();
      std::string key = r.read_string();
      std::string value = r.read_string();
      std::string currency = r.read_string();
      std::string account = r.read_string();
      if (r.underrun()) return dropped(id, kShort);
      wrapper_.updateAccountValue(key, value, currency, account);
      return Outcome::kDelivered;
    }
    case incoming::PORTFOLIO_VALUE: {
      const int version = r.read_int();
      Contract c;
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
      double average_cost = 0.0, unrealized = 0.0, realized = 0.0;
      if (version >= 3) {
        average_cost = r.read_double();
        unrealized = r.read_double();
        realized = r.read_double();
      }
      std::string account;
      if (version >= 4) r.read_string(account);
      if (r.underrun()) return dropped(id, kShort);
      wrapper_.updatePortfolio(c, position, market_price, market_value, average_cost, unrealized,
                               realized, account);
      return Outcome::kDelivered;
    }
    case incoming::ACCT_UPDATE_TIME: {
      r.skip();
      std::string stamp = r.read_string();
      if (r.underrun()) return dropped(id, kShort);
      wrapper_.updateAccountTime(stamp);
      return Outcome::kDelivered;
    }
    case incoming::ACCT_DOWNLOAD_END: {
      r.skip();
      std::string account = r.read_string();
      if (r.underrun()) return dropped(id, kShort);
      wrapper_.accountDownloadEnd(account);
      return Outcome::kDelivered;
    }
    case incoming::NEXT_VALID_ID: {
      r.skip();
      const OrderId next = r.read_int();
      if (r.underrun()) return dropped(id, kShort);
      wrapper_.nextValidId(next);
      return Outcome::kDelivered;
    }
    case incoming::MANAGED_ACCTS: {
      r.skip();
      std::string accounts = r.read_string();
      if (r.underrun()) return dropped(id, kShort);
      wrapper_.managedAccounts(accounts);
      return Outcome::kDelivered;
    }
    case incoming::CURRENT_TIME: {
      r.skip();
      const long time = static_cast<long>(r.read_long());
      if (r.underrun()) return dropped(id, kShort);
      wrapper_.currentTime(time);
      return Outcome::kDelivered;
    }
    case incoming::EXECUTION_DATA: {
      const int req = r.read_int();
      Contract c;
      Execution e;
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
      if (r.underrun()) return dropped(id, kShort);
      wrapper_.execDetails(req, c, e);
      return Outcome::kDelivered;
    }
    case incoming::EXECUTION_DATA_END: {
      r.skip();
      const int req = r.read_int();
      if (r.underrun()) return dropped(id, kShort);
      wrapper_.execDetailsEnd(req);
      return Outcome::kDelivered;
    }
    case incoming::COMMISSION_REPORT: {
      r.skip();
      CommissionReport report;
      r.read_string(report.execId);
      report.commission = r.read_double();
      r.read_string(report.currency);
      report.realizedPNL = r.read_double();
      report.yield = r.read_double();
      report.yieldRedemptionDate = r.read_int();
      if (r.underrun()) return dropped(id, kShort);
      wrapper_.commissionReport(report);
      return Outcome::kDelivered;
    }
    case incoming::POSITION_DATA: {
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
      if (r.underrun()) return dropped(id, kShort);
      wrapper_.position(account, c, position, avg_cost);
      return Outcome::kDelivered;
    }
    case incoming::POSITION_END:
      r.skip();
      if (r.underrun()) return dropped(id, kShort);
      wrapper_.positionEnd();
      return Outcome::kDelivered;
    default:
      return unknown(id);
  }
}

}  // namespace tarnwick::broker
