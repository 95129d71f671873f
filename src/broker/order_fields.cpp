#include "broker/order_fields.h"

namespace tarnwick::broker {
namespace {

// The field groups are read inline in each layout, as one function would read them: an order
// report is read on the message thread for every order the broker lists.
#define KEEP_INLINE [[gnu::always_inline]] inline

// The records' defaults, for the fields a message leaves out.
const Contract kDefaultContract;
const Order kDefaultOrder;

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
  out.clear();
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
  c.comboLegs.clear();
  o.orderComboLegs.clear();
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
  } else {
    o.scalePriceAdjustValue = kDefaultOrder.scalePriceAdjustValue;
    o.scalePriceAdjustInterval = kDefaultOrder.scalePriceAdjustInterval;
    o.scaleProfitOffset = kDefaultOrder.scaleProfitOffset;
    o.scaleAutoReset = kDefaultOrder.scaleAutoReset;
    o.scaleInitPosition = kDefaultOrder.scaleInitPosition;
    o.scaleInitFillQty = kDefaultOrder.scaleInitFillQty;
    o.scaleRandomPercent = kDefaultOrder.scaleRandomPercent;
  }
}

void read_peg_bench_group(FieldReader& r, Order& o) {
  if (o.orderType == "PEG BENCH") {
    o.referenceContractId = r.read_int();
    o.isPeggedChangeAmountDecrease = r.read_bool();
    o.peggedChangeAmount = r.read_double();
    o.referenceChangeAmount = r.read_double();
    r.read_string(o.referenceExchangeId);
  } else {
    o.referenceContractId = kDefaultOrder.referenceContractId;
    o.isPeggedChangeAmountDecrease = kDefaultOrder.isPeggedChangeAmountDecrease;
    o.peggedChangeAmount = kDefaultOrder.peggedChangeAmount;
    o.referenceChangeAmount = kDefaultOrder.referenceChangeAmount;
    o.referenceExchangeId.clear();
  }
}

// The order conditions with their two flags; false for a condition type whose layout is unknown.
bool read_conditions(FieldReader& r, Order& o) {
  o.conditions.clear();
  o.conditionsIgnoreRth = kDefaultOrder.conditionsIgnoreRth;
  o.conditionsCancelOrder = kDefaultOrder.conditionsCancelOrder;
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
KEEP_INLINE void read_order_contract(FieldReader& r, Contract& c) {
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

// action .. orderRef: what the order is, the same in both layouts.
KEEP_INLINE void read_order_head(FieldReader& r, Order& o) {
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
}

// permId .. goodAfterTime.
KEEP_INLINE void read_order_timing(FieldReader& r, Order& o) {
  o.permId = r.read_long();
  o.outsideRth = r.read_bool();
  o.hidden = r.read_bool();
  o.discretionaryAmt = r.read_double();
  r.read_string(o.goodAfterTime);
}

// faGroup .. exemptCode: allocation, model, good-till date, the 80A rule and the short sale.
KEEP_INLINE void read_allocation_group(FieldReader& r, Order& o) {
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
}

// startingPrice .. displaySize.
KEEP_INLINE void read_price_range_group(FieldReader& r, Order& o) {
  o.startingPrice = r.read_double_max();
  o.stockRefPrice = r.read_double_max();
  o.delta = r.read_double_max();
  o.stockRangeLower = r.read_double_max();
  o.stockRangeUpper = r.read_double_max();
  o.displaySize = r.read_int();
}

// sweepToFill .. ocaType.
KEEP_INLINE void read_fill_group(FieldReader& r, Order& o) {
  o.sweepToFill = r.read_bool();
  o.allOrNone = r.read_bool();
  o.minQty = r.read_int_max();
  o.ocaType = r.read_int();
}

// triggerMethod .. deltaNeutralAuxPrice; the delta-neutral fields that follow differ.
KEEP_INLINE void read_volatility_group(FieldReader& r, Order& o) {
  o.triggerMethod = r.read_int();
  o.volatility = r.read_double_max();
  o.volatilityType = r.read_int();
  r.read_string(o.deltaNeutralOrderType);
  o.deltaNeutralAuxPrice = r.read_double_max();
}

// The delta-neutral fields both layouts carry, present with a delta-neutral order type. The
// open order has its four clearing fields between the first and the others.
KEEP_INLINE void read_delta_neutral(FieldReader& r, Order& o, bool with_clearing) {
  if (o.deltaNeutralOrderType.empty()) {
    o.deltaNeutralConId = kDefaultOrder.deltaNeutralConId;
    o.deltaNeutralSettlingFirm.clear();
    o.deltaNeutralClearingAccount.clear();
    o.deltaNeutralClearingIntent.clear();
    o.deltaNeutralOpenClose.clear();
    o.deltaNeutralShortSale = kDefaultOrder.deltaNeutralShortSale;
    o.deltaNeutralShortSaleSlot = kDefaultOrder.deltaNeutralShortSaleSlot;
    o.deltaNeutralDesignatedLocation.clear();
    return;
  }
  o.deltaNeutralConId = r.read_int();
  if (with_clearing) {
    r.read_string(o.deltaNeutralSettlingFirm);
    r.read_string(o.deltaNeutralClearingAccount);
    r.read_string(o.deltaNeutralClearingIntent);
    r.read_string(o.deltaNeutralOpenClose);
  }
  o.deltaNeutralShortSale = r.read_bool();
  o.deltaNeutralShortSaleSlot = r.read_int();
  r.read_string(o.deltaNeutralDesignatedLocation);
}

// continuousUpdate .. trailingPercent.
KEEP_INLINE void read_trail_group(FieldReader& r, Order& o) {
  o.continuousUpdate = r.read_bool();
  o.referencePriceType = r.read_int();
  o.trailStopPrice = r.read_double_max();
  o.trailingPercent = r.read_double_max();
}

// comboLegsDescrip, the combo legs and routing parameters, the scale group and the hedge.
KEEP_INLINE void read_combo_scale_hedge(FieldReader& r, Contract& c, Order& o) {
  r.read_string(c.comboLegsDescrip);
  read_combo_groups(r, c, o);
  read_scale_group(r, o);
  r.read_string(o.hedgeType);
  if (!o.hedgeType.empty()) {
    r.read_string(o.hedgeParam);
  } else {
    o.hedgeParam.clear();
  }
}

// clearingAccount .. solicited: clearing, the delta-neutral contract and the algo.
KEEP_INLINE void read_clearing_algo_group(FieldReader& r, Contract& c, Order& o) {
  r.read_string(o.clearingAccount);
  r.read_string(o.clearingIntent);
  o.notHeld = r.read_bool();
  if (r.read_bool()) {
    DeltaNeutralContract dnc;
    dnc.conId = r.read_int();
    dnc.delta = r.read_double();
    dnc.price = r.read_double();
    c.deltaNeutralContract = dnc;
  } else {
    c.deltaNeutralContract.reset();
  }
  r.read_string(o.algoStrategy);
  if (!o.algoStrategy.empty()) {
    read_tag_values(r, o.algoParams);
  } else {
    o.algoParams.clear();
  }
  o.solicited = r.read_bool();
}

// randomizeSize, randomizePrice, the pegged-to-benchmark group and the conditions; false for
// a condition type whose layout is unknown.
KEEP_INLINE bool read_randomize_peg_conditions(FieldReader& r, Order& o) {
  o.randomizeSize = r.read_bool();
  o.randomizePrice = r.read_bool();
  read_peg_bench_group(r, o);
  return read_conditions(r, o);
}

// The open order's what-if margins and commissions, after its status.
KEEP_INLINE void read_margin_state(FieldReader& r, OrderState& s) {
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
}

// The open order's tail after its conditions: adjusted order, soft dollar tier, cash quantity
// and the last flags.
KEEP_INLINE void read_open_order_tail(FieldReader& r, Order& o) {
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
  if (!mgmt.empty()) {
    o.usePriceMgmtAlgo = parse_long(mgmt) != 0;
  } else {
    o.usePriceMgmtAlgo.reset();
  }
}

// The fields the open order layout does not carry, back to their defaults (a completed order
// read into the same records may have set some of them).
KEEP_INLINE void reset_fields_open_order_omits(Contract& c, Order& o, OrderState& s) {
  c.primaryExchange.clear();
  c.includeExpired = kDefaultContract.includeExpired;
  c.secIdType.clear();
  c.secId.clear();
  o.activeStartTime.clear();
  o.activeStopTime.clear();
  o.transmit = kDefaultOrder.transmit;
  o.overridePercentageConstraints = kDefaultOrder.overridePercentageConstraints;
  o.scaleTable.clear();
  o.algoId.clear();
  o.orderMiscOptions.clear();
  o.extOperator.clear();
  o.mifid2DecisionMaker.clear();
  o.mifid2DecisionAlgo.clear();
  o.mifid2ExecutionTrader.clear();
  o.mifid2ExecutionAlgo.clear();
  o.autoCancelDate.clear();
  o.filledQuantity = kDefaultOrder.filledQuantity;
  o.refFuturesConId = kDefaultOrder.refFuturesConId;
  o.autoCancelParent = kDefaultOrder.autoCancelParent;
  o.shareholder.clear();
  o.imbalanceOnly = kDefaultOrder.imbalanceOnly;
  o.routeMarketableToBbo = kDefaultOrder.routeMarketableToBbo;
  o.parentPermId = kDefaultOrder.parentPermId;
  s.completedTime.clear();
  s.completedStatus.clear();
}

// The completed order's tail after its conditions, up to its final state and time.
KEEP_INLINE void read_completed_order_tail(FieldReader& r, Order& o, OrderState& s) {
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
}

#undef KEEP_INLINE

}  // namespace

bool read_open_order(FieldReader& r, OrderId& orderId, Contract& c, Order& o, OrderState& s,
                     std::size_t* status_at) {
  reset_fields_open_order_omits(c, o, s);
  orderId = r.read_int();
  o.orderId = orderId;
  read_order_contract(r, c);
  read_order_head(r, o);
  o.clientId = r.read_int();
  read_order_timing(r, o);
  r.skip();  // shares allocation, no longer used
  read_allocation_group(r, o);
  o.auctionStrategy = r.read_int();
  read_price_range_group(r, o);
  o.blockOrder = r.read_bool();
  read_fill_group(r, o);
  o.eTradeOnly = r.read_bool();
  o.firmQuoteOnly = r.read_bool();
  o.nbboPriceCap = r.read_double_max();
  o.parentId = r.read_int();
  read_volatility_group(r, o);
  read_delta_neutral(r, o, /*with_clearing=*/true);
  read_trail_group(r, o);
  o.basisPoints = r.read_double_max();
  o.basisPointsType = r.read_int_max();
  read_combo_scale_hedge(r, c, o);
  o.optOutSmartRouting = r.read_bool();
  read_clearing_algo_group(r, c, o);
  o.whatIf = r.read_bool();
  if (status_at) *status_at = r.offset();
  r.read_string(s.status);
  read_margin_state(r, s);
  if (!read_randomize_peg_conditions(r, o)) return false;
  read_open_order_tail(r, o);
  return !r.underrun();
}

bool read_completed_order(FieldReader& r, Contract& c, Order& o, OrderState& s) {
  read_order_contract(r, c);
  read_order_head(r, o);
  read_order_timing(r, o);
  read_allocation_group(r, o);
  read_price_range_group(r, o);
  read_fill_group(r, o);
  read_volatility_group(r, o);
  read_delta_neutral(r, o, /*with_clearing=*/false);  // four fields, not the open order's eight
  read_trail_group(r, o);
  read_combo_scale_hedge(r, c, o);
  read_clearing_algo_group(r, c, o);
  r.read_string(s.status);
  if (!read_randomize_peg_conditions(r, o)) return false;
  read_completed_order_tail(r, o, s);
  return !r.underrun();
}

}  // namespace tarnwick::broker
