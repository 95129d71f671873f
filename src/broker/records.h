// Value records exchanged with the broker: contracts, orders, order states, executions and
// the small records the callbacks carry. Defaults follow the broker's API client library;
// "unset" numeric fields hold the sentinels below and go out as empty fields where the
// protocol allows it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "broker/unset.h"

namespace tarnwick::broker {

using TickerId = long;
using OrderId = long;
using TickType = int;

struct TagValue {
  std::string tag;
  std::string value;
  bool operator==(const TagValue&) const = default;
};

struct ComboLeg {
  long conId = 0;
  int ratio = 0;
  std::string action;  // BUY, SELL, SSHORT
  std::string exchange;
  int openClose = 0;
  int shortSaleSlot = 0;
  std::string designatedLocation;
  int exemptCode = -1;
  bool operator==(const ComboLeg&) const = default;
};

struct DeltaNeutralContract {
  long conId = 0;
  double delta = 0.0;
  double price = 0.0;
  bool operator==(const DeltaNeutralContract&) const = default;
};

struct Contract {
  long conId = 0;
  std::string symbol;
  std::string secType;
  std::string lastTradeDateOrContractMonth;
  double strike = 0.0;
  std::string right;
  std::string multiplier;
  std::string exchange;
  std::string primaryExchange;
  std::string currency;
  std::string localSymbol;
  std::string tradingClass;
  bool includeExpired = false;
  std::string secIdType;
  std::string secId;
  std::string comboLegsDescrip;
  std::vector<ComboLeg> comboLegs;
  std::optional<DeltaNeutralContract> deltaNeutralContract;
  bool operator==(const Contract&) const = default;
};

struct OrderComboLeg {
  double price = UNSET_DOUBLE;
  bool operator==(const OrderComboLeg&) const = default;
};

struct SoftDollarTier {
  std::string name;
  std::string value;
  std::string displayName;
  bool operator==(const SoftDollarTier&) const = default;
};

// One order condition. The wire carries a type and then type-specific fields; this flat
// record holds every field any type uses.
struct OrderCondition {
  enum Type : int { Price = 1, Time = 3, Margin = 4, Execution = 5, Volume = 6, PercentChange = 7 };
  int type = Price;
  bool isConjunctionConnection = true;  // "a" (and) or "o" (or) on the wire
  bool isMore = true;                   // operator conditions
  std::string value;                    // operator conditions: price, time, percent, volume, change
  int conId = 0;                        // contract conditions
  std::string exchange;                 // contract and execution conditions
  int triggerMethod = 0;                // price condition
  std::string secType;                  // execution condition
  std::string symbol;                   // execution condition
  bool operator==(const OrderCondition&) const = default;
};

struct Order {
  // identification
  OrderId orderId = 0;
  int clientId = 0;
  long long permId = 0;

  // main order fields
  std::string action;
  double totalQuantity = 0.0;
  std::string orderType;
  double lmtPrice = UNSET_DOUBLE;
  double auxPrice = UNSET_DOUBLE;

  // extended order fields
  std::string tif;
  std::string activeStartTime;
  std::string activeStopTime;
  std::string ocaGroup;
  int ocaType = 0;
  std::string orderRef;
  bool transmit = true;
  OrderId parentId = 0;
  bool blockOrder = false;
  bool sweepToFill = false;
  int displaySize = 0;
  int triggerMethod = 0;
  bool outsideRth = false;
  bool hidden = false;
  std::string goodAfterTime;
  std::string goodTillDate;
  std::string rule80A;
  bool allOrNone = false;
  int minQty = UNSET_INTEGER;
  double percentOffset = UNSET_DOUBLE;
  bool overridePercentageConstraints = false;
  double trailStopPrice = UNSET_DOUBLE;
  double trailingPercent = UNSET_DOUBLE;

  // financial advisors
  std::string faGroup;
  std::string faProfile;
  std::string faMethod;
  std::string faPercentage;

  // institutional (empty openClose goes out as "O" to servers that still expect a default)
  std::string openClose;
  int origin = 0;  // 0 customer, 1 firm
  int shortSaleSlot = 0;
  std::string designatedLocation;
  int exemptCode = -1;

  // SMART routing
  double discretionaryAmt = 0.0;
  // The broker now rejects orders that carry these attributes, so they default to off.
  bool eTradeOnly = false;
  bool firmQuoteOnly = false;
  double nbboPriceCap = UNSET_DOUBLE;
  bool optOutSmartRouting = false;

  // box orders
  int auctionStrategy = 0;
  double startingPrice = UNSET_DOUBLE;
  double stockRefPrice = UNSET_DOUBLE;
  double delta = UNSET_DOUBLE;

  // pegged to stock and volatility orders
  double stockRangeLower = UNSET_DOUBLE;
  double stockRangeUpper = UNSET_DOUBLE;
  bool randomizeSize = false;
  bool randomizePrice = false;

  // volatility orders
  double volatility = UNSET_DOUBLE;
  int volatilityType = UNSET_INTEGER;
  std::string deltaNeutralOrderType;
  double deltaNeutralAuxPrice = UNSET_DOUBLE;
  long deltaNeutralConId = 0;
  std::string deltaNeutralSettlingFirm;
  std::string deltaNeutralClearingAccount;
  std::string deltaNeutralClearingIntent;
  std::string deltaNeutralOpenClose;
  bool deltaNeutralShortSale = false;
  int deltaNeutralShortSaleSlot = 0;
  std::string deltaNeutralDesignatedLocation;
  bool continuousUpdate = false;
  int referencePriceType = UNSET_INTEGER;

  // combo orders
  double basisPoints = UNSET_DOUBLE;
  int basisPointsType = UNSET_INTEGER;

  // scale orders
  int scaleInitLevelSize = UNSET_INTEGER;
  int scaleSubsLevelSize = UNSET_INTEGER;
  double scalePriceIncrement = UNSET_DOUBLE;
  double scalePriceAdjustValue = UNSET_DOUBLE;
  int scalePriceAdjustInterval = UNSET_INTEGER;
  double scaleProfitOffset = UNSET_DOUBLE;
  bool scaleAutoReset = false;
  int scaleInitPosition = UNSET_INTEGER;
  int scaleInitFillQty = UNSET_INTEGER;
  bool scaleRandomPercent = false;
  std::string scaleTable;

  // hedge orders
  std::string hedgeType;
  std::string hedgeParam;

  // clearing
  std::string account;
  std::string settlingFirm;
  std::string clearingAccount;
  std::string clearingIntent;

  // algorithmic orders
  std::string algoStrategy;
  std::vector<TagValue> algoParams;
  std::vector<TagValue> smartComboRoutingParams;
  std::string algoId;

  // what-if
  bool whatIf = false;

  // not held
  bool notHeld = false;
  bool solicited = false;

  // model
  std::string modelCode;

  // order combo legs
  std::vector<OrderComboLeg> orderComboLegs;
  std::vector<TagValue> orderMiscOptions;

  // pegged to benchmark
  int referenceContractId = 0;
  double peggedChangeAmount = 0.0;
  bool isPeggedChangeAmountDecrease = false;
  double referenceChangeAmount = 0.0;
  std::string referenceExchangeId;
  std::string adjustedOrderType;
  double triggerPrice = UNSET_DOUBLE;
  double adjustedStopPrice = UNSET_DOUBLE;
  double adjustedStopLimitPrice = UNSET_DOUBLE;
  double adjustedTrailingAmount = UNSET_DOUBLE;
  int adjustableTrailingUnit = UNSET_INTEGER;
  double lmtPriceOffset = UNSET_DOUBLE;

  std::vector<OrderCondition> conditions;
  bool conditionsCancelOrder = false;
  bool conditionsIgnoreRth = false;

  std::string extOperator;
  SoftDollarTier softDollarTier;
  double cashQty = UNSET_DOUBLE;

  std::string mifid2DecisionMaker;
  std::string mifid2DecisionAlgo;
  std::string mifid2ExecutionTrader;
  std::string mifid2ExecutionAlgo;

  bool dontUseAutoPriceForHedge = false;
  bool isOmsContainer = false;
  bool discretionaryUpToLimitPrice = false;
  std::optional<bool> usePriceMgmtAlgo;  // unset: the broker decides

  // reported with completed orders
  std::string autoCancelDate;
  double filledQuantity = UNSET_DOUBLE;
  int refFuturesConId = 0;
  bool autoCancelParent = false;
  std::string shareholder;
  bool imbalanceOnly = false;
  bool routeMarketableToBbo = false;
  long long parentPermId = 0;

  bool operator==(const Order&) const = default;
};

struct OrderState {
  std::string status;
  std::string initMarginBefore;
  std::string maintMarginBefore;
  std::string equityWithLoanBefore;
  std::string initMarginChange;
  std::string maintMarginChange;
  std::string equityWithLoanChange;
  std::string initMarginAfter;
  std::string maintMarginAfter;
  std::string equityWithLoanAfter;
  double commission = UNSET_DOUBLE;
  double minCommission = UNSET_DOUBLE;
  double maxCommission = UNSET_DOUBLE;
  std::string commissionCurrency;
  std::string warningText;
  // completed orders only: when and how the order reached its final state
  std::string completedTime;
  std::string completedStatus;
  bool operator==(const OrderState&) const = default;
};

struct Execution {
  std::string execId;
  std::string time;
  std::string acctNumber;
  std::string exchange;
  std::string side;  // BOT or SLD
  double shares = 0.0;
  double price = 0.0;
  long long permId = 0;
  int clientId = 0;
  OrderId orderId = 0;
  int liquidation = 0;
  double cumQty = 0.0;
  double avgPrice = 0.0;
  std::string orderRef;
  std::string evRule;
  double evMultiplier = 0.0;
  std::string modelCode;
  int lastLiquidity = 0;
  bool operator==(const Execution&) const = default;
};

// The size an order report read ahead of a fill gives its order (FillAheadListener): what the
// report, once delivered, tells of the order's size.
struct OrderSizeAhead {
  OrderId order_id = 0;
  double total_quantity = 0.0;
  bool operator==(const OrderSizeAhead&) const = default;
};

struct ExecutionFilter {
  int clientId = 0;
  std::string acctCode;
  std::string time;  // yyyymmdd-hh:mm:ss
  std::string symbol;
  std::string secType;
  std::string exchange;
  std::string side;
  bool operator==(const ExecutionFilter&) const = default;
};

struct CommissionReport {
  std::string execId;
  double commission = 0.0;
  std::string currency;
  double realizedPNL = 0.0;
  double yield = 0.0;
  int yieldRedemptionDate = 0;  // yyyymmdd
  bool operator==(const CommissionReport&) const = default;
};

struct TickAttrib {
  bool canAutoExecute = false;
  bool pastLimit = false;
  bool preOpen = false;
  bool operator==(const TickAttrib&) const = default;
};

// Tick types the program meets (the broker sends more; unknown ones pass through as numbers).
namespace tick {
inline constexpr TickType BID_SIZE = 0, BID = 1, ASK = 2, ASK_SIZE = 3, LAST = 4, LAST_SIZE = 5,
                          HIGH = 6, LOW = 7, VOLUME = 8, CLOSE = 9, OPEN = 14, LAST_TIMESTAMP = 45,
                          DELAYED_BID = 66, DELAYED_ASK = 67, DELAYED_LAST = 68,
                          DELAYED_BID_SIZE = 69, DELAYED_ASK_SIZE = 70, DELAYED_LAST_SIZE = 71,
                          NOT_SET = -1;
}  // namespace tick

}  // namespace tarnwick::broker
