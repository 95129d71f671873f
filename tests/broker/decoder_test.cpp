/*
 * Checks how broker messages, each a list of text fields, become callbacks and filled records, and
 * how a fill can be found in bytes not yet decoded. A table of small frames gives the expected
 * callback texts, while two builder functions put together the long order frames, with flags
 * choosing the optional groups. Test bodies turn the fields into a payload, hand it to a decoder
 * and look at what the recording wrapper kept. Where a decoder is used for several messages, a
 * fresh one reads the same payload beside it and the two results must agree. The last test feeds
 * whole framed bytes to a splitter and checks that looking ahead consumes none of them.
 */
#include "broker/decoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <stdexcept>

#include "broker_test_util.h"

namespace tarnwick::broker {
namespace {

using testing::Fields;
using testing::frame_of;
using testing::payload_of;
using testing::RecordingWrapper;

// One row of the table below. The name is printed when the row fails and is also the key for
// frame_named(), so renaming a row that another test looks up makes that test throw.
struct FrameCase {
  const char* name;
  // The message id comes first. In many messages the second field is a version, but not in all: in
  // orderStatus it is already the order id (13), and in execDetails the request id (-1).
  Fields fields;
  // The callbacks as text, in the order they must arrive; an empty list means that none may come.
  // Numbers are written in short form, so "100.0" shows as 100, and an empty field leaves two
  // spaces in a row. The three digits after a tickPrice are the mask's bits, lowest first: 1 gives
  // 100, 2 gives 010 and 7 gives 111.
  std::vector<std::string> events;
};

// Frames as the broker sends them at server version 151 and the callbacks they must give.
const FrameCase kFrames[] = {
    {"tickPrice bid with size and all attributes",
     {"1", "6", "1001", "1", "150.25", "300", "7"},
     {"tickPrice 1001 1 150.25 111", "tickSize 1001 0 300"}},
    {"tickPrice ask gives the ask size",
     {"1", "6", "1001", "2", "150.3", "200", "1"},
     {"tickPrice 1001 2 150.3 100", "tickSize 1001 3 200"}},
    {"tickPrice last gives the last size",
     {"1", "6", "1001", "4", "150.27", "100", "2"},
     {"tickPrice 1001 4 150.27 010", "tickSize 1001 5 100"}},
    {"tickPrice delayed last gives the delayed last size",
     {"1", "6", "7", "68", "10.5", "1", "0"},
     {"tickPrice 7 68 10.5 000", "tickSize 7 71 1"}},
    {"tickPrice close carries no size tick",
     {"1", "6", "1001", "9", "149", "0", "0"},
     {"tickPrice 1001 9 149 000"}},
    {"tickPrice of an old version has neither size nor mask",
     {"1", "1", "5", "4", "10.5"},
     {"tickPrice 5 4 10.5 000"}},
    {"tickPrice no data", {"1", "6", "1001", "1", "-1", "0", "0"},
     {"tickPrice 1001 1 -1 000", "tickSize 1001 0 0"}},
    {"tickSize", {"2", "6", "1001", "8", "12345"}, {"tickSize 1001 8 12345"}},
    {"tickGeneric halted", {"45", "6", "1001", "49", "0"}, {"tickGeneric 1001 49 0"}},
    {"tickString last timestamp", {"46", "6", "1001", "45", "1700000000"},
     {"tickString 1001 45 1700000000"}},
    {"tickReqParams", {"81", "1001", "0.01", "9c0001", "3"}, {"tickReqParams 1001 0.01 9c0001 3"}},
    {"tickSnapshotEnd", {"57", "1", "1001"}, {"tickSnapshotEnd 1001"}},
    {"marketDataType delayed", {"58", "1", "1001", "3"}, {"marketDataType 1001 3"}},
    {"orderStatus (captured)",
     {"3", "13", "PreSubmitted", "0", "100", "0", "1376327563", "0", "0", "100", "", "0"},
     {"orderStatus 13 PreSubmitted 0 100 0 1376327563 0 0 100  0"}},
    {"orderStatus filled",
     {"3", "10", "Filled", "100.0", "0.0", "149.52", "1376327564", "0", "149.52", "0", "", "0.0"},
     {"orderStatus 10 Filled 100 0 149.52 1376327564 0 149.52 0  0"}},
    {"error notice without request",
     {"4", "2", "-1", "2104", "Market data farm connection is OK:usfarm"},
     {"error -1 2104 Market data farm connection is OK:usfarm"}},
    {"error for an order", {"4", "2", "12", "202", "Order Canceled - reason:"},
     {"error 12 202 Order Canceled - reason:"}},
    {"error text in Latin-1", {"4", "2", "-1", "2104", "Verbindung zur Marktdatenfarm ist OK:\xfc"},
     {"error -1 2104 Verbindung zur Marktdatenfarm ist OK:\xc3\xbc"}},
    {"updateAccountValue (captured)", {"6", "2", "AccountCode", "DU9000001", "", "DU9000001"},
     {"updateAccountValue AccountCode DU9000001  DU9000001"}},
    {"updatePortfolio (captured; right 0 for a stock)",
     {"7", "8", "265598", "AAPL", "STK", "", "0", "0", "", "NASDAQ", "USD", "AAPL", "NMS", "-100",
      "291.6234436", "-29162.34", "291.2660812", "-35.74", "-71.44", "DU9000001"},
     {"updatePortfolio 265598 AAPL STK 0 NASDAQ NMS -100 291.6234436 -29162.34 291.2660812 "
      "-35.74 -71.44 DU9000001"}},
    {"updatePortfolio of an option",
     {"7", "8", "555", "AAPL", "OPT", "20240119", "150", "C", "100", "", "USD",
      "AAPL  240119C00150000", "AAPL", "2", "5.1", "1020", "512.31", "-4.62", "0", "DU1234567"},
     {"updatePortfolio 555 AAPL OPT C  AAPL 2 5.1 1020 512.31 -4.62 0 DU1234567"}},
    {"updateAccountTime", {"8", "1", "14:34"}, {"updateAccountTime 14:34"}},
    {"accountDownloadEnd", {"54", "1", "DU9000001"}, {"accountDownloadEnd DU9000001"}},
    {"nextValidId", {"9", "1", "1"}, {"nextValidId 1"}},
    {"managedAccounts keeps the trailing comma", {"15", "1", "DU1234567,DU7654321,"},
     {"managedAccounts DU1234567,DU7654321,"}},
    {"currentTime", {"49", "1", "1700000000"}, {"currentTime 1700000000"}},
    {"execDetails (captured)",
     {"11", "-1", "13", "76792991", "TSLA", "STK", "", "0.0", "", "", "ISLAND", "USD", "TSLA",
      "NMS", "00025b46.63f8f39c.01.01", "20230224  12:04:56", "DU1236109", "ISLAND", "BOT", "100",
      "196.52", "1376327563", "100", "0", "100", "196.52", "", "", "", "", "2"},
     {"execDetails -1 13 TSLA BOT 100 196.52"}},
    {"execDetailsEnd", {"55", "1", "7"}, {"execDetailsEnd 7"}},
    {"commissionReport with unset realized P&L",
     {"59", "1", "00025b46.63f8f39c.01.01", "1.0", "USD", "1.7976931348623157E308",
      "1.7976931348623157E308", "0"},
     {"commissionReport 00025b46.63f8f39c.01.01 1 USD unset unset 0"}},
    {"position of an option",
     {"61", "3", "DU1234567", "555", "AAPL", "OPT", "20240119", "150", "C", "100", "SMART", "USD",
      "AAPL  240119C00150000", "AAPL", "-2", "512.31"},
     {"position DU1234567 555 AAPL OPT 20240119 150 C 100 SMART USD AAPL  240119C00150000 AAPL -2 "
      "512.31"}},
    {"position of version 1 has no trading class or cost",
     {"61", "1", "DU1234567", "265598", "AAPL", "STK", "", "0", "", "", "SMART", "USD", "AAPL",
      "100"},
     {"position DU1234567 265598 AAPL STK  0   SMART USD AAPL  100 0"}},
    {"positionEnd", {"62", "1"}, {"positionEnd"}},
    {"openOrderEnd", {"53", "1"}, {"openOrderEnd"}},
    {"completedOrdersEnd is the id alone", {"102"}, {"completedOrdersEnd"}},
    {"trailing fields are ignored", {"9", "1", "5", "extra", "more"}, {"nextValidId 5"}},
    {"unknown message id is skipped", {"9999", "1", "x"}, {}},
    {"too few fields drops the message", {"9", "1"}, {}},
    {"tickPrice cut short is dropped", {"1", "6", "1001", "1", "150.25", "300"}, {}},
    {"no message id", {""}, {}},
};

// Lets other tests reuse a row's fields. The reference points into the constant table, so it stays
// valid for the whole run; a test that wants to change a field has to copy the frame first.
const Fields& frame_named(std::string_view name) {
  for (const auto& c : kFrames) {
    // The string_view on the left makes this a comparison of the characters, not of two pointers.
    if (name == c.name) return c.fields;
  }
  // A mistyped name ends the calling test here instead of letting it run on an empty frame.
  throw std::runtime_error("no such frame");
}

// The whole list of texts is compared, so an extra, missing or reordered callback fails the row. A
// tickPrice for a bid must give the price first and then the size under tick type 0; a close gives
// the price alone.
TEST(Decoder, TurnsEachFrameIntoItsCallbacks) {
  for (const auto& c : kFrames) {
    RecordingWrapper wrapper;
    // A new wrapper and decoder for each row keep the rows independent. No log stream is given,
    // and the rows with an unknown id or too few fields run this way too, so the decoder must cope
    // without one.
    Decoder decoder(wrapper, nullptr);
    decoder.decode(payload_of(c.fields));
    EXPECT_EQ(wrapper.texts(), c.events) << c.name;
  }
}

// The text of an execDetails callback shows only the ids, symbol, side, shares and price. The
// other fields have to be checked on the record itself.
TEST(Decoder, FillsTheExecutionRecord) {
  RecordingWrapper wrapper;
  Decoder decoder(wrapper, nullptr);
  decoder.decode(payload_of(frame_named("execDetails (captured)")));
  // Compared as a whole, so a member not set below must come out equal to its default. That covers
  // the empty fields near the end of the frame.
  Execution e;
  e.execId = "00025b46.63f8f39c.01.01";
  e.time = "20230224  12:04:56";
  e.acctNumber = "DU1236109";
  e.exchange = "ISLAND";
  e.side = "BOT";
  e.shares = 100;
  e.price = 196.52;
  e.permId = 1376327563;
  e.clientId = 100;
  // Taken from the third field; the -1 before it is the request id and has no place in this
  // record.
  e.orderId = 13;
  e.cumQty = 100;
  e.avgPrice = 196.52;
  e.lastLiquidity = 2;
  EXPECT_EQ(wrapper.last_execution, e);
  EXPECT_EQ(wrapper.last_contract.exchange, "ISLAND");
  EXPECT_EQ(wrapper.last_contract.localSymbol, "TSLA");
}

// The decoder reuses its records for the messages of a fill too: each message must come out as
// it does from a decoder that has read nothing before, after messages with other contents.
TEST(Decoder, FillMessagesCarryNothingOver) {
  // No field here is empty, and the values differ from those of the captured stock execution in
  // nearly every place. Whatever the decoder failed to reset would then show in the stock's
  // record, which has empty expiry, multiplier and order reference.
  const Fields option_execution = {
      "11", "7", "21", "555", "AAPL", "OPT", "20240119", "150", "C", "100", "CBOE", "USD",
      "AAPL  240119C00150000", "AAPL", "0000e0d5.6581a3f2.01.01.extra", "20240102  15:59:59",
      "DU7654321", "CBOE", "SLD", "2", "5.1", "1376327999", "7", "1", "2", "5.05", "TW:ref",
      "rule", "0.5", "model", "1"};
  // The order matters: a message with more filled in comes before one of the same kind with less.
  // A commission report with real profit and yield precedes the one where both are unset, and
  // "locate" precedes an empty field in orderStatus. The short execution stops after the currency,
  // so the full one behind it must not depend on how far the last read got.
  const Fields sequence[] = {
      option_execution,
      frame_named("execDetails (captured)"),
      {"59", "1", "0000e0d5.6581a3f2.01.01.extra", "0.65", "EUR", "12.5", "0.01", "20250101"},
      frame_named("commissionReport with unset realized P&L"),
      {"3", "13", "PreSubmitted", "0", "100", "0", "1376327563", "0", "0", "100", "locate", "0"},
      frame_named("orderStatus filled"),
      {"11", "-1", "13", "76792991", "TSLA", "STK", "", "0.0", "", "", "ISLAND", "USD"},  // short
      frame_named("execDetails (captured)"),
  };
  RecordingWrapper reused;
  Decoder decoder(reused, nullptr);
  for (std::size_t i = 0; i < std::size(sequence); ++i) {
    RecordingWrapper fresh;
    Decoder first(fresh, nullptr);
    const std::string payload = payload_of(sequence[i]);
    ASSERT_EQ(decoder.decode(payload), first.decode(payload)) << i;
    // A dropped message adds no text, so there is nothing to compare, and back() on the empty list
    // would be undefined.
    if (fresh.texts().empty()) continue;
    EXPECT_EQ(reused.texts().back(), fresh.texts().back()) << i;
    // The texts leave out part of these records, so they are compared in full, picked by message
    // id. An orderStatus is compared by its text alone.
    if (sequence[i][0] == "11") {
      EXPECT_EQ(reused.last_contract, fresh.last_contract) << i;
      EXPECT_EQ(reused.last_execution, fresh.last_execution) << i;
    } else if (sequence[i][0] == "59") {
      EXPECT_EQ(reused.last_commission, fresh.last_commission) << i;
    }
  }
}

// Both messages with id 100 return kUnknown, but only the first writes a line. The outcome is
// given for each message, while the log is kept short for ids that repeat.
TEST(Decoder, ReportsWhatItSkipsAndDrops) {
  RecordingWrapper wrapper;
  std::ostringstream log;
  Decoder decoder(wrapper, &log);
  EXPECT_EQ(decoder.decode(payload_of({"100", "1", "2", "3"})), Decoder::Outcome::kUnknown);
  EXPECT_EQ(decoder.decode(payload_of({"100", "4", "5", "6"})), Decoder::Outcome::kUnknown);
  // Message 53 needs its version field as well, so the id alone is too short. With the version
  // added on the next line it is delivered and logs nothing, which the exact comparison of the log
  // confirms.
  EXPECT_EQ(decoder.decode(payload_of({"53"})), Decoder::Outcome::kDropped);
  EXPECT_EQ(decoder.decode(payload_of({"53", "1"})), Decoder::Outcome::kDelivered);
  EXPECT_EQ(log.str(),
            "Broker message 100 not handled - skipped\n"  // once per id
            "Broker message 53 dropped: too few fields\n");
}

// --- openOrder ------------------------------------------------------------------------------

struct Groups {
  bool delta_neutral = true;  // the broker sends "None", which brings 8 more fields
  // Tests set these by designated initializers, which must follow the order of declaration; a new
  // member has to be placed with that in mind. Members not named keep their defaults, so the delta
  // neutral group above is present unless a test turns it off.
  bool combo = false;
  bool scale = false;
  bool hedge = false;
  // Separate from delta_neutral: this group belongs to the contract and is opened by a "1", while
  // the other belongs to the order and is opened by a non-empty order type.
  bool delta_neutral_contract = false;
  bool algo = false;
  // Opened by the order type itself, which becomes "PEG BENCH" near the start of the frame, though
  // the five fields it brings come much later.
  bool peg_bench = false;
  bool conditions = false;
};

// An open order frame in the layout of server version 151, for a stock STP LMT order of the
// kind the broker reports (values as in captured frames), with the chosen conditional groups.
Fields open_order(const Groups& g) {
  // Fields carry no names, so position alone tells them apart. Each add() below must stay in its
  // place, and one field too many or too few shifts all that follow.
  Fields f;
  auto add = [&f](std::initializer_list<const char*> fields) {
    for (const char* x : fields) f.emplace_back(x);
  };
  // There is no version here: index 1 is the order id. These thirteen fields end at index 12, so
  // the next line puts the side at 13 and the size at 14; tests below change or cut the frame by
  // those indexes.
  add({"5", "13", "76792991", "TSLA", "STK", "", "0", "?", "", "SMART", "USD", "TSLA", "NMS"});
  add({"SELL", "100", g.peg_bench ? "PEG BENCH" : "STP LMT", "149.5", "150", "GTC", "",
       "DU1236109", "", "0", "", "0", "1376327563", "1", "0", "0", "",
       "1376327563.0/DU1236109/100", "", "", "", "", "", "", "", "", "", "0", "", "-1", "0", "",
       "", "", "", "", "2147483647", "0", "0", "0", "", "3", "0", "0", "", "0", "4", "", "0"});
  // A non-empty text opens the group, even "None". With it the plain frame has 128 fields, without
  // it 120.
  add({g.delta_neutral ? "None" : "", ""});
  if (g.delta_neutral) add({"0", "", "", "", "?", "0", "0", ""});
  add({"0", "0", "", "", "", "", g.combo ? "combo description" : ""});
  if (g.combo) {
    // The count of legs, then eight fields for each: 1 + 2 * 8 = 17.
    add({"2", "11", "1", "BUY", "SMART", "0", "0", "", "-1", "12", "2", "SELL", "CBOE", "1", "0",
         "LOC", "-1"});
    // Another counted list, of prices per leg. It has its own count and need not match the two
    // legs above.
    add({"1", "0.75"});
    add({"1", "NonGuaranteed", "1"});
  } else {
    // Three empty lists: legs, leg prices and routing parameters. Each still sends its count, so
    // leaving out the combo does not leave out these fields.
    add({"0", "0", "0"});
  }
  // Only the third field decides about the scale group: if it is set, seven more fields follow.
  add({"2147483647", "2147483647", g.scale ? "0.5" : ""});
  if (g.scale) add({"0.1", "30", "1.5", "1", "200", "50", "1"});
  add({g.hedge ? "D" : ""});
  if (g.hedge) add({"0.5"});
  add({"0", "", "IB", "0"});
  if (g.delta_neutral_contract) {
    add({"1", "8314", "0.45", "101.25"});
  } else {
    add({"0"});
  }
  if (g.algo) {
    // The strategy name, the number of parameters, then a tag and a value for each. Without a
    // strategy not even the count is sent, only the empty name.
    add({"Adaptive", "2", "adaptivePriority", "Normal", "riskAversion", "Low"});
  } else {
    add({""});
  }
  // The status is the only field of the frame with this text, which lets later tests find it by
  // value.
  add({"0", "0", "PreSubmitted"});
  for (int i = 0; i < 9; ++i) add({"1.7976931348623157E308"});
  add({"", "", "", "", "", "0", "0"});
  // Contract id, decrease flag, the two change amounts and the exchange. Nothing at this point in
  // the frame announces them, so a reader must remember the order type from index 15.
  if (g.peg_bench) add({"12087792", "1", "0.05", "0.1", "ISLAND"});
  if (g.conditions) {
    // The count comes first, then the conditions. The first field of each is its type, which
    // settles its length: seven fields for type 1, four for type 3 and five for type 5.
    add({"3"});
    add({"1", "a", "1", "150.5", "265598", "SMART", "2"});
    add({"3", "o", "0", "20250101 09:30:00"});
    add({"5", "a", "STK", "SMART", "AAPL"});
    // These two flags apply to the whole list and are sent only when the count is not zero.
    add({"1", "0"});
  } else {
    add({"0"});
  }
  // The last field is the price management flag; a test below blanks it by means of back().
  add({"None", "", "", "", "", "", "", "0", "", "", "", "0", "1", "0", "0", "0"});
  return f;
}

// The records the plain frame above decodes to.
Order expected_order() {
  // Only members that differ from a new Order are set. The rest must equal their defaults after
  // decoding, which is how the many empty fields are checked.
  Order o;
  o.orderId = 13;
  o.action = "SELL";
  o.totalQuantity = 100;
  o.orderType = "STP LMT";
  o.lmtPrice = 149.5;
  o.auxPrice = 150;
  o.tif = "GTC";
  o.account = "DU1236109";
  o.permId = 1376327563;
  o.outsideRth = true;
  // Sent as the text 2147483647, the largest 32-bit int, which stands for a value that was not
  // set.
  o.displaySize = UNSET_INTEGER;
  o.ocaType = 3;
  o.triggerMethod = 4;
  o.volatilityType = 0;
  o.deltaNeutralOrderType = "None";
  o.deltaNeutralOpenClose = "?";
  o.referencePriceType = 0;
  o.clearingIntent = "IB";
  o.adjustedOrderType = "None";
  o.adjustableTrailingUnit = 0;
  o.cashQty = 0;
  o.dontUseAutoPriceForHedge = true;
  // An optional, so a "0" from the broker must give false, which is different from no value at
  // all.
  o.usePriceMgmtAlgo = false;
  return o;
}

TEST(DecoderOpenOrder, ReadsTheLayoutTheBrokerSends) {
  for (bool delta_neutral : {true, false}) {
    const Fields fields = open_order({.delta_neutral = delta_neutral});
    // Checks the builder before the decoder: the delta neutral group accounts for the 8 fields
    // between the two sizes. If this fails, the frame is wrong and the later comparisons would
    // mislead.
    ASSERT_EQ(fields.size(), delta_neutral ? 128u : 120u);
    RecordingWrapper wrapper;
    Decoder decoder(wrapper, nullptr);
    ASSERT_EQ(decoder.decode(payload_of(fields)), Decoder::Outcome::kDelivered);
    EXPECT_EQ(wrapper.texts(),
              std::vector<std::string>{"openOrder 13 TSLA SELL 100 STP LMT 149.5 150 PreSubmitted"});

    Order order = expected_order();
    // Both texts come from the frame only when the group is sent. The "?" is inside the group, so
    // it goes too.
    if (!delta_neutral) {
      order.deltaNeutralOrderType.clear();
      order.deltaNeutralOpenClose.clear();
    }
    EXPECT_EQ(wrapper.last_order, order);

    Contract contract;
    contract.conId = 76792991;
    contract.symbol = "TSLA";
    contract.secType = "STK";
    contract.right = "?";
    contract.exchange = "SMART";
    contract.currency = "USD";
    contract.localSymbol = "TSLA";
    contract.tradingClass = "NMS";
    EXPECT_EQ(wrapper.last_contract, contract);

    OrderState state;
    state.status = "PreSubmitted";
    // The nine margins stay text, just as sent. The largest double is therefore expected character
    // for character, not turned into an unset number.
    for (auto* margin : {&state.initMarginBefore, &state.maintMarginBefore,
                         &state.equityWithLoanBefore, &state.initMarginChange,
                         &state.maintMarginChange, &state.equityWithLoanChange,
                         &state.initMarginAfter, &state.maintMarginAfter,
                         &state.equityWithLoanAfter}) {
      *margin = "1.7976931348623157E308";
    }
    EXPECT_EQ(wrapper.last_state, state);
  }
}

// The values inside the groups are mostly different from each other, so a group read one place off
// gives wrong values at once. The delta neutral group is in the frame as well, by its default.
TEST(DecoderOpenOrder, ReadsEveryConditionalGroupInPlace) {
  const Groups all{.combo = true, .scale = true, .hedge = true, .delta_neutral_contract = true,
                   .algo = true, .peg_bench = true, .conditions = true};
  RecordingWrapper wrapper;
  Decoder decoder(wrapper, nullptr);
  ASSERT_EQ(decoder.decode(payload_of(open_order(all))), Decoder::Outcome::kDelivered);
  const Contract& c = wrapper.last_contract;
  const Order& o = wrapper.last_order;

  EXPECT_EQ(c.comboLegsDescrip, "combo description");
  // ASSERT, since the next line indexes the list. The second leg is the one to check: it comes out
  // right only if exactly eight fields were read for the first.
  ASSERT_EQ(c.comboLegs.size(), 2u);
  EXPECT_EQ(c.comboLegs[1], (ComboLeg{12, 2, "SELL", "CBOE", 1, 0, "LOC", -1}));
  EXPECT_EQ(o.orderComboLegs, std::vector<OrderComboLeg>{{0.75}});
  EXPECT_EQ(o.smartComboRoutingParams, (std::vector<TagValue>{{"NonGuaranteed", "1"}}));

  EXPECT_EQ(o.scalePriceIncrement, 0.5);
  EXPECT_EQ(o.scalePriceAdjustValue, 0.1);
  EXPECT_EQ(o.scalePriceAdjustInterval, 30);
  EXPECT_EQ(o.scaleProfitOffset, 1.5);
  EXPECT_TRUE(o.scaleAutoReset);
  EXPECT_EQ(o.scaleInitPosition, 200);
  EXPECT_EQ(o.scaleInitFillQty, 50);
  EXPECT_TRUE(o.scaleRandomPercent);

  EXPECT_EQ(o.hedgeType, "D");
  EXPECT_EQ(o.hedgeParam, "0.5");
  // Stored on the contract, unlike the order's own delta neutral fields.
  EXPECT_EQ(c.deltaNeutralContract, (DeltaNeutralContract{8314, 0.45, 101.25}));
  EXPECT_EQ(o.algoStrategy, "Adaptive");
  EXPECT_EQ(o.algoParams,
            (std::vector<TagValue>{{"adaptivePriority", "Normal"}, {"riskAversion", "Low"}}));

  EXPECT_EQ(o.orderType, "PEG BENCH");
  EXPECT_EQ(o.referenceContractId, 12087792);
  EXPECT_TRUE(o.isPeggedChangeAmountDecrease);
  EXPECT_EQ(o.peggedChangeAmount, 0.05);
  EXPECT_EQ(o.referenceChangeAmount, 0.1);
  EXPECT_EQ(o.referenceExchangeId, "ISLAND");

  ASSERT_EQ(o.conditions.size(), 3u);
  OrderCondition price;  // type Price, "and", isMore by default
  price.value = "150.5";
  price.conId = 265598;
  price.exchange = "SMART";
  price.triggerMethod = 2;
  // From the fields 3, o, 0 and the time: "o" joins by "or", so the conjunction flag is false, and
  // "0" clears isMore.
  OrderCondition time;
  time.type = OrderCondition::Time;
  time.isConjunctionConnection = false;
  time.isMore = false;
  time.value = "20250101 09:30:00";
  // This kind sends security type, exchange and symbol, in that order, and no value or direction.
  // Those members must keep their defaults.
  OrderCondition exec;
  exec.type = OrderCondition::Execution;
  exec.exchange = "SMART";
  exec.secType = "STK";
  exec.symbol = "AAPL";
  EXPECT_EQ(o.conditions[0], price);
  EXPECT_EQ(o.conditions[1], time);
  EXPECT_EQ(o.conditions[2], exec);
  EXPECT_TRUE(o.conditionsIgnoreRth);
  EXPECT_FALSE(o.conditionsCancelOrder);

  // The fields after the groups are still in their places.
  EXPECT_EQ(wrapper.last_state.status, "PreSubmitted");
  EXPECT_EQ(o.adjustedOrderType, "None");
  EXPECT_EQ(o.cashQty, 0.0);
  EXPECT_TRUE(o.dontUseAutoPriceForHedge);
  EXPECT_FALSE(o.isOmsContainer);
  EXPECT_EQ(o.usePriceMgmtAlgo, std::optional<bool>(false));
}

// Cuts the frame at each length from the id alone up to one field short. No cut may pass for a
// complete order, even where it falls between two groups, and no callback may come, so the decoder
// must have read the last field before it calls the wrapper.
TEST(DecoderOpenOrder, DropsEveryShortenedFrame) {
  const Fields full = open_order({.combo = true, .scale = true, .hedge = true,
                                  .delta_neutral_contract = true, .algo = true,
                                  .peg_bench = true, .conditions = true});
  for (std::size_t n = 1; n < full.size(); ++n) {
    RecordingWrapper wrapper;
    Decoder decoder(wrapper, nullptr);
    const Fields cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_EQ(decoder.decode(payload_of(cut)), Decoder::Outcome::kDropped) << n;
    EXPECT_TRUE(wrapper.texts().empty()) << n;
  }
}

// The type decides how many fields a condition has, so after an unknown one the rest of the frame
// cannot be placed. The message is dropped whole, with a reason in the log other than too few
// fields.
TEST(DecoderOpenOrder, DropsAnUnknownConditionType) {
  Fields fields = open_order({.conditions = true});
  // The time is easy to find because no other field has this text. It is the fourth field of its
  // condition, which puts the type three places before it.
  auto it = std::find(fields.begin(), fields.end(), "20250101 09:30:00");
  ASSERT_NE(it, fields.end());
  *(it - 3) = "42";  // the time condition's type
  RecordingWrapper wrapper;
  std::ostringstream log;
  Decoder decoder(wrapper, &log);
  EXPECT_EQ(decoder.decode(payload_of(fields)), Decoder::Outcome::kDropped);
  EXPECT_EQ(log.str(), "Broker message 5 dropped: unknown order condition type\n");
}

// A completed order as the broker sends it at 151: a filled stop-limit order of ours, or a
// cancelled limit order, with the conditional groups asked for.
struct CompletedGroups {
  bool delta_neutral = true;  // the broker sends "None", which opens the group
  // Changes values but not the number of fields: order type, stop price, status, filled size and
  // the closing text.
  bool cancelled = false;
  bool scale = false;
  bool conditions = false;
};

// Like open_order() but with a layout of its own: no order id after the message id, a delta
// neutral group of four fields instead of eight, and no margins behind the status.
Fields completed_order(const CompletedGroups& g) {
  Fields f;
  auto add = [&f](std::initializer_list<const char*> fields) {
    for (const char* x : fields) f.emplace_back(x);
  };
  add({"101", "265598", "AAPL", "STK", "", "0", "?", "", "SMART", "USD", "AAPL", "NMS"});
  add({"SELL", "100", g.cancelled ? "LMT" : "STP LMT", "149.5", g.cancelled ? "0.0" : "150",
       "GTC", "", "DU1234567", "", "0", "TW:AAPL_20250117_150_C:SL", "1376327601", "1", "0",
       "0", "", "", "", "", "", "", "", "0", "", "", "0", "", "-1", "", "", "", "", "",
       "2147483647", "0", "0", "", "3", "4", "", "0"});
  add({g.delta_neutral ? "None" : "", ""});
  if (g.delta_neutral) add({"0", "0", "0", ""});
  add({"0", "0", "", "", "", "0", "0", "0", "2147483647", "2147483647", g.scale ? "0.5" : ""});
  if (g.scale) add({"0.1", "30", "1.5", "1", "200", "50", "1"});
  add({"", "", "IB", "0", "0", "", "0", g.cancelled ? "Cancelled" : "Filled", "0", "0"});
  if (g.conditions) {
    // The first "1" is the count and the second the type, a price condition of seven fields. The
    // last two are the flags for the whole list.
    add({"1", "1", "a", "1", "150.5", "265598", "SMART", "2", "1", "0"});
  } else {
    add({"0"});
  }
  add({"1.7976931348623157E308", "1.7976931348623157E308", "0", "1", "0",
       "20260930 22:00:00 Central European Standard Time", g.cancelled ? "0" : "100",
       "2147483647", "0", "Not an insider or substantial shareholder", "0", "0", "0",
       "20260411 22:18:53 US/Eastern", g.cancelled ? "Cancelled by System:\n" : ""});
  return f;
}

TEST(DecoderCompletedOrder, ReadsTheLayoutTheBrokerSends) {
  for (bool delta_neutral : {true, false}) {
    const Fields fields = completed_order({.delta_neutral = delta_neutral});
    // Four fields apart here, for the shorter delta neutral group.
    ASSERT_EQ(fields.size(), delta_neutral ? 96u : 92u);
    RecordingWrapper wrapper;
    Decoder decoder(wrapper, nullptr);
    ASSERT_EQ(decoder.decode(payload_of(fields)), Decoder::Outcome::kDelivered);
    EXPECT_EQ(wrapper.texts(),
              std::vector<std::string>{"completedOrder AAPL SELL 100 STP LMT 149.5 150 "
                                       "TW:AAPL_20250117_150_C:SL 1376327601 Filled 100"});
    const Order& o = wrapper.last_order;
    EXPECT_EQ(o.orderId, 0);  // the message names none
    EXPECT_EQ(o.tif, "GTC");
    EXPECT_EQ(o.account, "DU1234567");
    EXPECT_TRUE(o.outsideRth);
    EXPECT_EQ(o.displaySize, UNSET_INTEGER);
    EXPECT_EQ(o.ocaType, 3);
    EXPECT_EQ(o.triggerMethod, 4);
    EXPECT_EQ(o.clearingIntent, "IB");
    EXPECT_EQ(o.cashQty, 0.0);
    EXPECT_TRUE(o.dontUseAutoPriceForHedge);
    EXPECT_EQ(o.autoCancelDate, "20260930 22:00:00 Central European Standard Time");
    EXPECT_EQ(o.refFuturesConId, UNSET_INTEGER);
    EXPECT_EQ(o.shareholder, "Not an insider or substantial shareholder");
    EXPECT_EQ(o.deltaNeutralOrderType, delta_neutral ? "None" : "");
    EXPECT_EQ(wrapper.last_contract.conId, 265598);
    EXPECT_EQ(wrapper.last_contract.tradingClass, "NMS");
    EXPECT_EQ(wrapper.last_state.completedTime, "20260411 22:18:53 US/Eastern");
    EXPECT_EQ(wrapper.last_state.completedStatus, "");
  }
}

// One decoder reads both frames, so the filled order is also read after a cancelled one. Its
// status and filled size must replace "Cancelled" and 0.
TEST(DecoderCompletedOrder, ReadsACancelledOrderAndEveryConditionalGroupInPlace) {
  RecordingWrapper wrapper;
  Decoder decoder(wrapper, nullptr);
  ASSERT_EQ(decoder.decode(payload_of(completed_order({.cancelled = true}))),
            Decoder::Outcome::kDelivered);
  EXPECT_EQ(wrapper.last_state.status, "Cancelled");
  // The line break at the end is part of the field and must be kept.
  EXPECT_EQ(wrapper.last_state.completedStatus, "Cancelled by System:\n");
  EXPECT_EQ(wrapper.last_order.filledQuantity, 0.0);

  ASSERT_EQ(decoder.decode(payload_of(completed_order({.scale = true, .conditions = true}))),
            Decoder::Outcome::kDelivered);
  const Order& o = wrapper.last_order;
  EXPECT_EQ(o.scalePriceIncrement, 0.5);
  EXPECT_EQ(o.scaleInitFillQty, 50);
  ASSERT_EQ(o.conditions.size(), 1u);
  EXPECT_EQ(o.conditions[0].value, "150.5");
  EXPECT_TRUE(o.conditionsIgnoreRth);
  // The fields after the groups are still in their places.
  EXPECT_EQ(wrapper.last_state.status, "Filled");
  EXPECT_EQ(o.filledQuantity, 100.0);
  EXPECT_EQ(o.orderRef, "TW:AAPL_20250117_150_C:SL");
  EXPECT_EQ(o.permId, 1376327601);
  EXPECT_EQ(wrapper.last_state.completedTime, "20260411 22:18:53 US/Eastern");
}

TEST(DecoderCompletedOrder, DropsEveryShortenedFrame) {
  const Fields full = completed_order({.scale = true, .conditions = true});
  for (std::size_t n = 1; n < full.size(); ++n) {
    RecordingWrapper wrapper;
    Decoder decoder(wrapper, nullptr);
    const Fields cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(n));
    EXPECT_EQ(decoder.decode(payload_of(cut)), Decoder::Outcome::kDropped) << n;
    EXPECT_TRUE(wrapper.texts().empty()) << n;
  }
}

// The decoder keeps its records from one order to the next: each order must still come out as
// it does from a decoder that has read nothing before, whatever shapes of order came first.
TEST(DecoderOpenOrder, CarriesNothingOverFromEarlierOrders) {
  const Groups all{.combo = true, .scale = true, .hedge = true, .delta_neutral_contract = true,
                   .algo = true, .peg_bench = true, .conditions = true};
  // With the last field empty, the optional flag must hold no value. The orders before it in the
  // sequence set it to false, so a flag that is not reset would show here.
  Fields price_management_unset = open_order({});
  price_management_unset.back() = "";
  Fields unknown_condition = open_order(all);
  *(std::find(unknown_condition.begin(), unknown_condition.end(), "20250101 09:30:00") - 3) = "42";
  // Orders with many groups stand before plain ones, so that legs, parameters or conditions left
  // in a list would be seen. The dropped frame fails only at its second condition, after much of
  // the record has been read, and the next order must show none of it.
  const Fields sequence[] = {
      completed_order({.scale = true, .conditions = true}),  // fields no open order carries
      open_order(all),
      open_order({.delta_neutral = false}),
      open_order(all),
      unknown_condition,  // dropped part way through
      price_management_unset,
      completed_order({.cancelled = true}),
      open_order({}),
  };
  RecordingWrapper reused;
  Decoder decoder(reused, nullptr);
  for (std::size_t i = 0; i < std::size(sequence); ++i) {
    RecordingWrapper fresh;
    Decoder first(fresh, nullptr);
    const std::string payload = payload_of(sequence[i]);
    const auto outcome = first.decode(payload);
    ASSERT_EQ(decoder.decode(payload), outcome) << i;
    // A dropped order reaches neither wrapper, so the fresh one has no records to compare; the
    // equal outcome is enough.
    if (outcome != Decoder::Outcome::kDelivered) continue;
    EXPECT_EQ(reused.last_contract, fresh.last_contract) << i;
    EXPECT_EQ(reused.last_order, fresh.last_order) << i;
    EXPECT_EQ(reused.last_state, fresh.last_state) << i;
  }
}

// The broker reports an order again at each change of its status: a report that is the last
// one but for its status comes out as a fresh decoder reads it, and so does every report that
// differs in anything else, whatever came between.
TEST(DecoderOpenOrder, AReportRepeatedWithANewStatusReadsAsAFreshOne) {
  const Groups all{.combo = true, .scale = true, .algo = true, .conditions = true};
  // Works on a copy, so the caller's frame stays as it was. The frame must still contain
  // "PreSubmitted", because the result of find() is dereferenced unchecked; a frame whose status
  // was already replaced cannot be passed in again.
  const auto with_status = [](Fields fields, const std::string& status) {
    *std::find(fields.begin(), fields.end(), "PreSubmitted") = status;
    return fields;
  };
  Fields other_price = open_order({});
  *std::find(other_price.begin(), other_price.end(), "149.5") = "149.75";
  Fields other_order = open_order({});
  other_order[1] = "14";
  Fields other_margin = open_order({});  // a field after the status changed
  *(std::find(other_margin.begin(), other_margin.end(), "PreSubmitted") + 1) = "1200.5";
  // The statuses differ in length, from empty to twelve characters, so the fields behind them move
  // within the payload. In the Latin-1 status the hex escape ends at the "t", which is not a hex
  // digit.
  const Fields sequence[] = {
      open_order({}),
      with_status(open_order({}), "Submitted"),
      with_status(open_order({}), "Filled"),
      with_status(open_order({}), "Filled"),       // the same report again
      with_status(open_order({}), ""),             // an empty status
      with_status(open_order({}), "Subm\xe9tted"),  // Latin-1 text, read as UTF-8
      other_price,                                 // another field changed
      with_status(other_price, "Cancelled"),
      with_status(open_order({}), "Submitted"),
      other_margin,
      other_order,
      with_status(open_order({}), "Submitted"),    // not the last report's order
      open_order(all),
      with_status(open_order(all), "Filled"),
      completed_order({.scale = true, .conditions = true}),
      with_status(open_order(all), "Submitted"),   // after a completed order
  };
  RecordingWrapper reused;
  Decoder decoder(reused, nullptr);
  for (std::size_t i = 0; i < std::size(sequence); ++i) {
    RecordingWrapper fresh;
    Decoder first(fresh, nullptr);
    const std::string payload = payload_of(sequence[i]);
    // Each frame of the sequence is complete, so the fresh decoder must deliver it; a failure here
    // points to the frame and not to something left over.
    ASSERT_EQ(first.decode(payload), Decoder::Outcome::kDelivered) << i;
    ASSERT_EQ(decoder.decode(payload), Decoder::Outcome::kDelivered) << i;
    EXPECT_EQ(reused.texts().back(), fresh.texts().back()) << i;
    EXPECT_EQ(reused.last_contract, fresh.last_contract) << i;
    EXPECT_EQ(reused.last_order, fresh.last_order) << i;
    EXPECT_EQ(reused.last_state, fresh.last_state) << i;
  }
}

// The fill is an orderStatus "Filled" for order 10, while the reports in front of it concern order
// 13. Executions, commissions, open orders and the statuses PreSubmitted and Submitted may stand
// before it; a tick, an error or another status ends the search.
TEST(FillLookahead, FindsAFillOnlyBehindReportsOfOrdersProgressAndTakesNothing) {
  const Fields exec = frame_named("execDetails (captured)");
  const Fields commission = frame_named("commissionReport with unset realized P&L");
  const Fields filled = frame_named("orderStatus filled");  // order 10 @ 149.52
  const Fields presubmitted = frame_named("orderStatus (captured)");
  const Fields open = open_order({});
  // Message 3 has no version, so the order id is at index 1 and the status at 2.
  const auto with_status = [&](const char* status) {
    Fields f = presubmitted;
    f[2] = status;
    return f;
  };
  Fields filled_other = filled;
  filled_other[1] = "11";
  const Fields filled_short(filled.begin(), filled.end() - 1);  // the decoder drops it
  Fields resized = open;  // order 13 raised to 300 shares in TWS
  resized[14] = "300";
  // Keeps indexes 0 to 13, ending with the side; the size would be at 14.
  const Fields open_short(open.begin(), open.begin() + 14);  // no size
  const OrderSizeAhead order_13{13, 100};
  struct Case {
    const char* name;
    std::vector<Fields> frames;
    // Zero means that the last frame is complete. With 3 its end is missing, so the fill is not
    // yet there to be found.
    std::size_t cut;  // bytes of the last frame not read yet
    // How many whole frames stand before the fill, so 0 when it comes first; no value means that
    // no fill may be found.
    std::optional<std::size_t> ahead;
    // One entry for each open order report, in order of arrival and without merging: the same
    // order appears twice if it was reported twice, and 300 comes before 100 in the resized case.
    // The list must be empty when no fill is found, even with an open order among the frames.
    std::vector<OrderSizeAhead> sizes = {};  // the order reports ahead, with their sizes
  } cases[] = {
      {"the fill's reports in the broker's order", {exec, commission, open, filled}, 0, 3, {order_13}},
      {"the stop's trigger before them",
       {open, presubmitted, with_status("Submitted"), exec, commission, open, filled}, 0, 6, {order_13, order_13}},
      {"an order resized ahead", {resized, exec, open, filled}, 0, 3, {{13, 300}, order_13}},
      {"an order report without its size ahead", {open_short, filled}, 0, std::nullopt},
      {"alone", {filled}, 0, 0},
      {"the first fill only", {filled, filled_other}, 0, 0},
      {"a tick ahead", {frame_named("tickSize"), filled}, 0, std::nullopt},
      {"an error ahead", {frame_named("error for an order"), filled}, 0, std::nullopt},
      {"a cancellation ahead", {with_status("Cancelled"), filled}, 0, std::nullopt},
      {"another status ahead", {with_status("Inactive"), filled}, 0, std::nullopt},
      {"cut short", {exec, filled_short}, 0, std::nullopt},
      {"not all read yet", {exec, filled}, 3, std::nullopt},
      {"no fill", {exec, commission, open}, 0, std::nullopt},
  };
  // Shared by all cases on purpose: sizes found in one case must be gone in the next, as when the
  // resized order is followed by a case that expects none.
  FillLookahead lookahead;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes;
    for (const auto& f : c.frames) bytes += frame_of(f);
    bytes.resize(bytes.size() - c.cut);
    FrameSplitter frames;
    frames.feed(bytes);
    const auto found = lookahead.find(frames);
    // Must hold before either optional is read, so it stops the test instead of going on.
    ASSERT_EQ(found.has_value(), c.ahead.has_value());
    if (found) {
      EXPECT_EQ(found->order_id, 10);
      EXPECT_EQ(found->avg_fill_price, 149.52);
      EXPECT_EQ(found->frames_before, *c.ahead);
    }
    EXPECT_EQ(lookahead.sizes_ahead(), c.sizes);
    // The splitter must still hold each byte it was fed, including a partial last frame, so that
    // normal decoding can afterwards read the same frames from the start.
    EXPECT_EQ(frames.buffered(), bytes.size());
  }
}

}  // namespace
}  // namespace tarnwick::broker
