/*
 * Turns requests into runs of fields appended to the FieldWriter the caller passes in; EClient
 * then checks the text and sends the frame. A field is known by its place, so one added, dropped
 * or moved shifts whatever follows it. Each encode function starts with its message id. The order
 * message is too long for one body and is built from put helpers called in wire order, with
 * optional groups announced by a count, a flag or a field written before them. Nothing is kept
 * between calls, and the values are written without being checked against each other.
 */
#include "broker/encoder.h"

namespace tarnwick::broker {
namespace {

// "tag=value;" for each pair, the form option lists take on the wire.
std::string tag_value_list(const std::vector<TagValue>& list) {
  // Each pair ends with its own semicolon, the last one too: {a, 1} and {b, 2} give "a=1;b=2;".
  std::string out;
  for (const auto& tv : list) {
    out += tv.tag;
    out += '=';
    out += tv.value;
    out += ';';
  }
  return out;
}

// The list as one field: most lists are empty.
void put_tag_value_list(FieldWriter& w, const std::vector<TagValue>& list) {
  // An empty list still takes its one field, so the fields behind it keep their places; this
  // branch only spares building a string.
  if (list.empty()) {
    w.put_empty();
  } else {
    w.put_string(tag_value_list(list));
  }
}

// Writes the list as a count and then two fields a pair, unlike put_tag_value_list, which packs it
// into one. Two pairs make five fields; an empty list makes a single 0.
void put_tag_values(FieldWriter& w, const std::vector<TagValue>& list) {
  w.put_int(static_cast<long long>(list.size()));
  for (const auto& tv : list) w.put_string(tv.tag).put_string(tv.value);
}

// The type goes first because it decides which fields follow the "a" or "o". An execution
// condition has neither isMore nor a value, while a type not named in the cases is written by the
// default branch.
void put_condition(FieldWriter& w, const OrderCondition& c) {
  w.put_int(c.type);
  w.put_string(c.isConjunctionConnection ? "a" : "o");
  switch (c.type) {
    case OrderCondition::Execution:
      w.put_string(c.secType).put_string(c.exchange).put_string(c.symbol);
      break;
    case OrderCondition::Time:
    case OrderCondition::Margin:
      w.put_bool(c.isMore).put_string(c.value);
      break;
    default:  // price, volume, percent change
      w.put_bool(c.isMore).put_string(c.value).put_int(c.conId).put_string(c.exchange);
      // Only a price condition ends with the trigger method, so it takes seven fields in all where
      // a volume condition takes six.
      if (c.type == OrderCondition::Price) w.put_int(c.triggerMethod);
      break;
  }
}

// The contract's fields as reqMktData and placeOrder both send them, up to tradingClass.
void put_contract_fields(FieldWriter& w, const Contract& c) {
  // Twelve fields, written whatever the kind of contract; those that don't apply go out as they
  // stand to hold their places. A change here alters both the market-data and the order message.
  w.put_int(c.conId).put_string(c.symbol).put_string(c.secType);
  w.put_string(c.lastTradeDateOrContractMonth).put_double(c.strike).put_string(c.right);
  w.put_string(c.multiplier).put_string(c.exchange).put_string(c.primaryExchange);
  w.put_string(c.currency).put_string(c.localSymbol).put_string(c.tradingClass);
}

// The delta-neutral contract's flag and, when there is one, its fields.
void put_delta_neutral_contract(FieldWriter& w, const Contract& c) {
  // The flag tells the reader whether three more fields follow: four fields with a delta-neutral
  // contract, one without.
  if (c.deltaNeutralContract) {
    w.put_bool(true).put_int(c.deltaNeutralContract->conId);
    w.put_double(c.deltaNeutralContract->delta).put_double(c.deltaNeutralContract->price);
  } else {
    w.put_bool(false);
  }
}

// The orderRef field, its place noted in `layout` when there is one.
void put_order_ref(FieldWriter& w, const std::string& ref, PlaceOrderLayout* layout) {
  if (!layout) [[likely]] {
    w.put_string(ref);
    return;
  }
  // Noted as byte offsets, not pointers, so they stay right if the writer's buffer moves as it
  // grows. The start has to be taken before put_string and the end after it, so that the range
  // covers all that the field takes up.
  layout->ref_begin = w.payload().size();
  layout->fields_before_ref = w.field_count();
  w.put_string(ref);
  layout->ref_end = w.payload().size();
}

// action .. hidden: what the order is, where it goes and when it may trade.
void put_order_head(FieldWriter& w, int serverVersion, const Order& o,
                    PlaceOrderLayout* layout) {
  w.put_string(o.action).put_double(o.totalQuantity).put_string(o.orderType);
  w.put_double_max(o.lmtPrice).put_double_max(o.auxPrice);
  w.put_string(o.tif).put_string(o.ocaGroup).put_string(o.account);
  // An empty openClose is sent as "O" only to servers below kServerVersionNoDefaultOpenClose;
  // later ones get the empty field. A value the order does set goes out unchanged for every
  // version.
  const bool default_open_close =
      o.openClose.empty() && serverVersion < kServerVersionNoDefaultOpenClose;
  // Both arms are views so that the choice copies no string; the view of openClose stays valid
  // because the order outlives the call.
  w.put_string(default_open_close ? std::string_view("O") : std::string_view(o.openClose));
  w.put_int(o.origin);
  put_order_ref(w, o.orderRef, layout);
  w.put_bool(o.transmit).put_int(o.parentId);
  w.put_bool(o.blockOrder).put_bool(o.sweepToFill).put_int(o.displaySize);
  w.put_int(o.triggerMethod).put_bool(o.outsideRth).put_bool(o.hidden);
}

// A combination's legs, their order prices and routing parameters (BAG contracts only).
void put_combo_groups(FieldWriter& w, const Contract& c, const Order& o) {
  // For other contracts nothing is written, not even a zero count. The reader can tell from
  // secType, which went out earlier with the contract's fields.
  if (c.secType != "BAG") return;
  w.put_int(static_cast<long long>(c.comboLegs.size()));
  for (const auto& leg : c.comboLegs) {
    w.put_int(leg.conId).put_int(leg.ratio).put_string(leg.action).put_string(leg.exchange);
    w.put_int(leg.openClose).put_int(leg.shortSaleSlot).put_string(leg.designatedLocation);
    w.put_int(leg.exemptCode);
  }
  // The leg prices have a count of their own, separate from that of the legs: a combination of two
  // legs without prices writes 2, the legs, then 0.
  w.put_int(static_cast<long long>(o.orderComboLegs.size()));
  for (const auto& leg : o.orderComboLegs) w.put_double_max(leg.price);
  put_tag_values(w, o.smartComboRoutingParams);
}

// Shares allocation .. overridePercentageConstraints: allocation, short sale, the order's
// flags and its box and volatility price range.
void put_allocation_group(FieldWriter& w, const Order& o) {
  // The empty field must stay: without it discretionaryAmt and everything after it would move up
  // one place.
  w.put_empty();  // shares allocation, no longer used
  w.put_double(o.discretionaryAmt).put_string(o.goodAfterTime).put_string(o.goodTillDate);
  w.put_string(o.faGroup).put_string(o.faMethod).put_string(o.faPercentage);
  w.put_string(o.faProfile).put_string(o.modelCode);
  w.put_int(o.shortSaleSlot).put_string(o.designatedLocation).put_int(o.exemptCode);
  w.put_int(o.ocaType).put_string(o.rule80A).put_string(o.settlingFirm);
  w.put_bool(o.allOrNone).put_int_max(o.minQty).put_double_max(o.percentOffset);
  w.put_bool(o.eTradeOnly).put_bool(o.firmQuoteOnly).put_double_max(o.nbboPriceCap);
  w.put_int(o.auctionStrategy).put_double_max(o.startingPrice).put_double_max(o.stockRefPrice);
  w.put_double_max(o.delta).put_double_max(o.stockRangeLower).put_double_max(o.stockRangeUpper);
  w.put_bool(o.overridePercentageConstraints);
}

// volatility .. the delta-neutral order's fields.
void put_volatility_group(FieldWriter& w, const Order& o) {
  w.put_double_max(o.volatility).put_int_max(o.volatilityType);
  w.put_string(o.deltaNeutralOrderType).put_double_max(o.deltaNeutralAuxPrice);
  // The order type written just above announces these eight fields. When it is empty none of them
  // may be written, and continuousUpdate follows directly.
  if (!o.deltaNeutralOrderType.empty()) {
    w.put_int(o.deltaNeutralConId).put_string(o.deltaNeutralSettlingFirm);
    w.put_string(o.deltaNeutralClearingAccount).put_string(o.deltaNeutralClearingIntent);
    w.put_string(o.deltaNeutralOpenClose).put_bool(o.deltaNeutralShortSale);
    w.put_int(o.deltaNeutralShortSaleSlot).put_string(o.deltaNeutralDesignatedLocation);
  }
}

// continuousUpdate .. activeStopTime: trailing and scale orders.
void put_trail_scale_group(FieldWriter& w, const Order& o) {
  w.put_bool(o.continuousUpdate).put_int_max(o.referencePriceType);
  w.put_double_max(o.trailStopPrice).put_double_max(o.trailingPercent);
  w.put_int_max(o.scaleInitLevelSize).put_int_max(o.scaleSubsLevelSize);
  w.put_double_max(o.scalePriceIncrement);
  // UNSET_DOUBLE is itself a large positive number, so the test against zero alone would let an
  // unset increment through. An increment of 0.05 brings the seven fields below; 0 or unset brings
  // none, and scaleTable comes next.
  if (o.scalePriceIncrement != UNSET_DOUBLE && o.scalePriceIncrement > 0.0) {
    w.put_double_max(o.scalePriceAdjustValue).put_int_max(o.scalePriceAdjustInterval);
    w.put_double_max(o.scaleProfitOffset).put_bool(o.scaleAutoReset);
    w.put_int_max(o.scaleInitPosition).put_int_max(o.scaleInitFillQty);
    w.put_bool(o.scaleRandomPercent);
  }
  w.put_string(o.scaleTable).put_string(o.activeStartTime).put_string(o.activeStopTime);
}

// hedgeType .. randomizePrice: the hedge, clearing, the delta-neutral contract and the algo.
void put_hedge_clearing_algo(FieldWriter& w, const Contract& c, const Order& o) {
  w.put_string(o.hedgeType);
  // hedgeParam has no place in the message unless a hedge type came before it.
  if (!o.hedgeType.empty()) w.put_string(o.hedgeParam);
  w.put_bool(o.optOutSmartRouting).put_string(o.clearingAccount).put_string(o.clearingIntent);
  w.put_bool(o.notHeld);
  put_delta_neutral_contract(w, c);
  w.put_string(o.algoStrategy);
  // Without a strategy even the count is left out; with one, the count is written although there
  // may be no parameters.
  if (!o.algoStrategy.empty()) put_tag_values(w, o.algoParams);
  w.put_string(o.algoId).put_bool(o.whatIf);
  put_tag_value_list(w, o.orderMiscOptions);
  w.put_bool(o.solicited).put_bool(o.randomizeSize).put_bool(o.randomizePrice);
}

// The pegged-to-benchmark fields and the order conditions.
void put_peg_and_conditions(FieldWriter& w, const Order& o) {
  // The five fields depend on an exact match with the order type sent in the head of the message.
  if (o.orderType == "PEG BENCH") {
    w.put_int(o.referenceContractId).put_bool(o.isPeggedChangeAmountDecrease);
    w.put_double(o.peggedChangeAmount).put_double(o.referenceChangeAmount);
    w.put_string(o.referenceExchangeId);
  }
  // The count is always sent, but the two flags after the conditions only when there is at least
  // one: an order without conditions writes just 0 here.
  w.put_int(static_cast<long long>(o.conditions.size()));
  if (!o.conditions.empty()) {
    for (const auto& cond : o.conditions) put_condition(w, cond);
    w.put_bool(o.conditionsIgnoreRth).put_bool(o.conditionsCancelOrder);
  }
}

// adjustedOrderType .. usePriceMgmtAlgo.
void put_order_tail(FieldWriter& w, const Order& o) {
  // The adjusted-order prices go out without unset handling, as the C++ library sends them.
  w.put_string(o.adjustedOrderType).put_double(o.triggerPrice).put_double(o.lmtPriceOffset);
  w.put_double(o.adjustedStopPrice).put_double(o.adjustedStopLimitPrice);
  w.put_double(o.adjustedTrailingAmount).put_int(o.adjustableTrailingUnit);
  w.put_string(o.extOperator).put_string(o.softDollarTier.name).put_string(o.softDollarTier.value);
  w.put_double_max(o.cashQty);
  w.put_string(o.mifid2DecisionMaker).put_string(o.mifid2DecisionAlgo);
  w.put_string(o.mifid2ExecutionTrader).put_string(o.mifid2ExecutionAlgo);
  w.put_bool(o.dontUseAutoPriceForHedge).put_bool(o.isOmsContainer);
  w.put_bool(o.discretionaryUpToLimitPrice);
  // Three states reach the broker: true, false, and an empty field when the order leaves the
  // choice open. Sending false for the last would make a choice the caller did not make.
  if (o.usePriceMgmtAlgo) {
    w.put_bool(*o.usePriceMgmtAlgo);
  } else {
    w.put_empty();
  }
}

}  // namespace

void encode_start_api(FieldWriter& w, int clientId, const std::string& optionalCapabilities) {
  w.put_int(outgoing::START_API).put_int(2).put_int(clientId).put_string(optionalCapabilities);
}

void encode_req_ids(FieldWriter& w, int numIds) {
  w.put_int(outgoing::REQ_IDS).put_int(1).put_int(numIds);
}

void encode_req_current_time(FieldWriter& w) { w.put_int(outgoing::REQ_CURRENT_TIME).put_int(1); }

void encode_req_managed_accts(FieldWriter& w) {
  w.put_int(outgoing::REQ_MANAGED_ACCTS).put_int(1);
}

void encode_req_positions(FieldWriter& w) { w.put_int(outgoing::REQ_POSITIONS).put_int(1); }

void encode_cancel_positions(FieldWriter& w) { w.put_int(outgoing::CANCEL_POSITIONS).put_int(1); }

void encode_req_all_open_orders(FieldWriter& w) {
  w.put_int(outgoing::REQ_ALL_OPEN_ORDERS).put_int(1);
}

void encode_req_open_orders(FieldWriter& w) { w.put_int(outgoing::REQ_OPEN_ORDERS).put_int(1); }

void encode_req_auto_open_orders(FieldWriter& w, bool autoBind) {
  w.put_int(outgoing::REQ_AUTO_OPEN_ORDERS).put_int(1).put_bool(autoBind);
}

// The same message starts and stops the updates; subscribe tells which.
void encode_req_account_updates(FieldWriter& w, bool subscribe, const std::string& acctCode) {
  w.put_int(outgoing::REQ_ACCT_DATA).put_int(2).put_bool(subscribe).put_string(acctCode);
}

void encode_req_executions(FieldWriter& w, int reqId, const ExecutionFilter& f) {
  w.put_int(outgoing::REQ_EXECUTIONS).put_int(3).put_int(reqId);
  // The seven filter fields are always written, so a criterion left empty still holds its place.
  w.put_int(f.clientId).put_string(f.acctCode).put_string(f.time).put_string(f.symbol);
  w.put_string(f.secType).put_string(f.exchange).put_string(f.side);
}

void encode_req_completed_orders(FieldWriter& w, bool apiOnly) {
  // apiOnly follows the message id directly, without the fixed number that the other short
  // requests put in between.
  w.put_int(outgoing::REQ_COMPLETED_ORDERS).put_bool(apiOnly);
}

void encode_req_mkt_data(FieldWriter& w, TickerId tickerId, const Contract& c,
                         const std::string& genericTickList, bool snapshot,
                         bool regulatorySnapshot, const std::vector<TagValue>& mktDataOptions) {
  w.put_int(outgoing::REQ_MKT_DATA).put_int(11).put_int(tickerId);
  put_contract_fields(w, c);
  // A leg takes four fields here against eight in an order, so this loop can't be shared with
  // put_combo_groups. As there, a contract that is not a BAG writes no count.
  if (c.secType == "BAG") {
    w.put_int(static_cast<long long>(c.comboLegs.size()));
    for (const auto& leg : c.comboLegs) {
      w.put_int(leg.conId).put_int(leg.ratio).put_string(leg.action).put_string(leg.exchange);
    }
  }
  put_delta_neutral_contract(w, c);
  w.put_string(genericTickList).put_bool(snapshot).put_bool(regulatorySnapshot);
  put_tag_value_list(w, mktDataOptions);
}

// tickerId has to be the one the stream was requested with, as nothing else in the message
// identifies it.
void encode_cancel_mkt_data(FieldWriter& w, TickerId tickerId) {
  w.put_int(outgoing::CANCEL_MKT_DATA).put_int(2).put_int(tickerId);
}

void encode_req_market_data_type(FieldWriter& w, int marketDataType) {
  w.put_int(outgoing::REQ_MARKET_DATA_TYPE).put_int(1).put_int(marketDataType);
}

void encode_cancel_order(FieldWriter& w, OrderId orderId) {
  w.put_int(outgoing::CANCEL_ORDER).put_int(1).put_int(orderId);
}

// The calls below follow the order of the wire and can't be rearranged. The server version affects
// only the openClose default. When a layout is given, its offsets count from the start of the
// writer's payload, so anything already in the writer is included in them.
void encode_place_order(FieldWriter& w, int serverVersion, OrderId orderId, const Contract& c,
                        const Order& o, PlaceOrderLayout* layout) {
  w.reserve(512);  // a stock order takes about 250 bytes
  w.put_int(outgoing::PLACE_ORDER).put_int(orderId);
  // Taken before the contract is appended, so that it marks the end of the order id: the bytes up
  // to it hold the message id and the order id.
  if (layout) [[unlikely]] layout->id_end = w.payload().size();
  put_contract_fields(w, c);
  // These two belong to the order message only, which is why they are not in put_contract_fields.
  w.put_string(c.secIdType).put_string(c.secId);
  put_order_head(w, serverVersion, o, layout);
  put_combo_groups(w, c, o);
  put_allocation_group(w, o);
  put_volatility_group(w, o);
  put_trail_scale_group(w, o);
  put_hedge_clearing_algo(w, c, o);
  put_peg_and_conditions(w, o);
  put_order_tail(w, o);
}

}  // namespace tarnwick::broker
