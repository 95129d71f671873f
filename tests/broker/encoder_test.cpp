/*
 * Pins down what the request encoders write, field by field and, for orders, byte by byte.
 * encoded() runs an encoder on a new writer and splits the payload, which the small requests
 * compare as text joined with '|' and the first order tests by index. Optional groups shift the
 * later fields of an order, so a further test adds up their offsets. The last test takes a table
 * of recorded orders, rebuilds each frame with split_fields and frame_of, and compares it with the
 * output of both a new writer and a reused one.
 */
#include "broker/encoder.h"

#include <gtest/gtest.h>

#include <climits>
#include <functional>
#include <string_view>
#include <vector>

#include "broker/eclient.h"
#include "broker_test_util.h"

namespace tarnwick::broker {
namespace {

using testing::combo_contract;
using testing::everything_order;
using testing::Fields;
using testing::fields_of;
using testing::joined;
using testing::option_contract;
using testing::stock;

// Index 0 of the result is the message number, so the field indexes used in the tests below count
// from there. The writer is new for each call, so nothing carries over between encoders.
Fields encoded(const std::function<void(FieldWriter&)>& encode) {
  FieldWriter w;
  encode(w);
  return fields_of(w.payload());
}

TEST(Encoder, WritesEachRequestFieldForField) {
  // The member of the filter that is not set here still takes a place: it is the 0 between the
  // request id 7 and DU1 in the expected text.
  ExecutionFilter filter;
  filter.acctCode = "DU1";
  filter.time = "20250101-09:30:00";
  filter.symbol = "AAPL";
  filter.secType = "STK";
  filter.exchange = "SMART";
  filter.side = "BUY";
  const struct {
    const char* name;
    std::function<void(FieldWriter&)> encode;
    // A '|' at the end stands for an empty last field. "71|2|7|" is four fields, the last being
    // the empty string passed to encode_start_api, and dropping that bar would expect a frame of
    // three.
    const char* fields;
  } cases[] = {
      {"startApi", [](FieldWriter& w) { encode_start_api(w, 7, ""); }, "71|2|7|"},
      {"reqIds", [](FieldWriter& w) { encode_req_ids(w, 1); }, "8|1|1"},
      {"reqCurrentTime", [](FieldWriter& w) { encode_req_current_time(w); }, "49|1"},
      {"reqManagedAccts", [](FieldWriter& w) { encode_req_managed_accts(w); }, "17|1"},
      {"reqPositions", [](FieldWriter& w) { encode_req_positions(w); }, "61|1"},
      {"cancelPositions", [](FieldWriter& w) { encode_cancel_positions(w); }, "64|1"},
      {"reqAllOpenOrders", [](FieldWriter& w) { encode_req_all_open_orders(w); }, "16|1"},
      {"reqOpenOrders", [](FieldWriter& w) { encode_req_open_orders(w); }, "5|1"},
      {"reqAutoOpenOrders", [](FieldWriter& w) { encode_req_auto_open_orders(w, true); },
       "15|1|1"},
      {"reqAccountUpdates subscribe",
       [](FieldWriter& w) { encode_req_account_updates(w, true, "DU1234567"); }, "6|2|1|DU1234567"},
      {"reqAccountUpdates unsubscribe",
       [](FieldWriter& w) { encode_req_account_updates(w, false, "DU1234567"); },
       "6|2|0|DU1234567"},
      {"reqExecutions", [&](FieldWriter& w) { encode_req_executions(w, 7, filter); },
       "7|3|7|0|DU1|20250101-09:30:00|AAPL|STK|SMART|BUY"},
      {"reqMktData of a stock",
       [](FieldWriter& w) { encode_req_mkt_data(w, 1001, stock("AAPL"), "", false, false, {}); },
       "1|11|1001|0|AAPL|STK||0|||SMART||USD|||0||0|0|"},
      {"reqMktData with options and ticks",
       [](FieldWriter& w) {
         // Together with the plain stock above, this shows that optional parts keep their places
         // when absent: the primary exchange, the tick list and the options are then empty fields.
         // The options share one field in which each pair ends with ';', giving "a=1;b=2;", and
         // are not preceded by a count.
         Contract c = stock("MSFT");
         c.primaryExchange = "NASDAQ";
         encode_req_mkt_data(w, 5, c, "233,236", true, false, {{"a", "1"}, {"b", "2"}});
       },
       "1|11|5|0|MSFT|STK||0|||SMART|NASDAQ|USD|||0|233,236|1|0|a=1;b=2;"},
      {"cancelMktData", [](FieldWriter& w) { encode_cancel_mkt_data(w, 1001); }, "2|2|1001"},
      {"reqMarketDataType", [](FieldWriter& w) { encode_req_market_data_type(w, 3); }, "59|1|3"},
      {"cancelOrder", [](FieldWriter& w) { encode_cancel_order(w, 10); }, "4|1|10"},
      {"reqCompletedOrders of the API",
       [](FieldWriter& w) { encode_req_completed_orders(w, true); }, "99|1"},
      {"reqCompletedOrders with manual ones",
       [](FieldWriter& w) { encode_req_completed_orders(w, false); }, "99|0"},
  };
  // Comparing the joined text rather than the vectors makes a failure print both requests as a
  // whole, with the case's name beside them.
  for (const auto& c : cases) EXPECT_EQ(joined(encoded(c.encode)), c.fields) << c.name;
}

// The hedge's stop-limit order: everything not set here keeps the record's default.
Order hedge_order() {
  // The stop comes before the limit in this call, but the frame has them the other way round: the
  // limit 149.5 is field 19 and the stop 150 is field 20.
  Order o = testing::stop_limit("SELL", 150, 149.5);
  o.eTradeOnly = false;
  o.firmQuoteOnly = false;
  return o;
}

TEST(Encoder, PlacesTheHedgeOrderInAllItsFields) {
  const Fields fields = encoded([](FieldWriter& w) {
    // Field 24 is expected to be "O", which holds only while kMaxClientVersion is below 155. From
    // that version on the encoder sends the empty openClose as it is, and the expected list would
    // have to change.
    encode_place_order(w, kMaxClientVersion, 10, stock("AAPL"), hedge_order());
  });
  // The largest double rounded to ten digits, which is how five unset prices, fields 92 to 96, are
  // written. Other unset numbers are sent as empty fields, so the two forms can't be swapped. The
  // 2147483647 in field 97 is the matching form for an unset int.
  const char* const u = "1.797693135e+308";
  const Fields expected = {
      "3", "10", "0", "AAPL", "STK", "", "0", "", "", "SMART",      // 0-9
      "", "USD", "", "", "", "", "SELL", "100", "STP LMT", "149.5",  // 10-19
      "150", "GTC", "", "", "O", "0", "", "1", "0", "0",           // 20-29
      "0", "0", "4", "1", "0", "", "0", "", "", "",                // 30-39
      "", "", "", "", "0", "", "-1", "0", "", "",                  // 40-49
      "0", "", "", "0", "0", "", "0", "", "", "",                  // 50-59
      "", "", "0", "", "", "", "", "0", "", "",                    // 60-69
      "", "", "", "", "", "", "", "", "0", "",                     // 70-79
      "", "0", "0", "", "", "0", "", "0", "0", "0",                // 80-89
      "0", "", u, u, u, u, u, "2147483647", "", "",                // 90-99
      "", "", "", "", "", "", "0", "0", "0", "",                   // 100-109
  };
  // The count must stop the test when it is wrong, as the loop below indexes fields up to the
  // length of the expected list.
  ASSERT_EQ(fields.size(), 110u);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(fields[i], expected[i]) << "field " << i;
  }
}

TEST(Encoder, CarriesTheOrderReferenceInItsField) {
  Order o = hedge_order();
  o.orderRef = "TW:AAPL_20250117_150_C:SL";
  const Fields fields =
      encoded([&](FieldWriter& w) { encode_place_order(w, 151, 1, stock("AAPL"), o); });
  ASSERT_EQ(fields.size(), 110u);
  // The reference has its own place even when empty, so setting it leaves the count at 110 and
  // moves nothing after it.
  EXPECT_EQ(fields[26], "TW:AAPL_20250117_150_C:SL");
}

TEST(Encoder, SendsAnEmptyOpenCloseFromTheVersionThatNoLongerDefaultsIt) {
  // 154 and 155 are the two sides of the change; 151 and 157 show that it holds further away from
  // the boundary.
  for (int version : {151, 154, 155, 157}) {
    const Fields fields = encoded([&](FieldWriter& w) {
      encode_place_order(w, version, 1, stock("AAPL"), hedge_order());
    });
    EXPECT_EQ(fields[24], version < 155 ? "O" : "") << version;
  }
  // The default replaces only an empty value: at 151, where an empty openClose becomes "O", an
  // explicit "C" must go out unchanged.
  Order closing = hedge_order();
  closing.openClose = "C";
  const Fields fields = encoded(
      [&](FieldWriter& w) { encode_place_order(w, 151, 1, stock("AAPL"), closing); });
  EXPECT_EQ(fields[24], "C");
}

// Each group appears only when the field that opens it is set, and pushes everything after it
// back. The indexes below are those of the 110-field order plus the sizes of the groups before
// them, so a change to one group moves all later checks.
TEST(Encoder, PutsConditionalGroupsWhereTheyBelong) {
  Order o = hedge_order();
  o.deltaNeutralOrderType = "LMT";
  o.scalePriceIncrement = 0.5;
  o.hedgeType = "D";
  o.hedgeParam = "0.5";
  o.algoStrategy = "Adaptive";
  o.algoParams = {{"adaptivePriority", "Normal"}};
  OrderCondition price;
  price.value = "150.5";
  price.conId = 265598;
  price.exchange = "SMART";
  o.conditions = {price};
  o.usePriceMgmtAlgo = true;
  const Fields f =
      encoded([&](FieldWriter& w) { encode_place_order(w, 151, 1, stock("AAPL"), o); });
  // 110 + 8 delta-neutral + 7 scale + 1 hedge + 3 algo + 7 condition + 2 condition flags
  ASSERT_EQ(f.size(), 138u);
  // The order type and the empty price after it are there in any order; the eight fields from the
  // 0 on are the added group. What follows them has moved from index 67 to 75.
  EXPECT_EQ(joined(Fields(f.begin() + 65, f.begin() + 75)), "LMT||0|||||0|0|");
  // The price increment was field 73 in the short order and is 81 after the eight delta-neutral
  // fields. The seven fields behind it are the scale group, raising the shift to 15.
  EXPECT_EQ(joined(Fields(f.begin() + 81, f.begin() + 89)), "0.5||||0|||0");
  // 77 + 15 = 92. The hedge type is always sent, and its parameter is the one field added, so the
  // shift is 16 from here on.
  EXPECT_EQ(joined(Fields(f.begin() + 92, f.begin() + 94)), "D|0.5");
  // 83 + 16 = 99. The strategy is followed by the number of parameters and then by a name and a
  // value for each, three more fields here, which makes the shift 19.
  EXPECT_EQ(joined(Fields(f.begin() + 99, f.begin() + 103)), "Adaptive|1|adaptivePriority|Normal");
  // 90 + 19 = 109. The first 1 is the number of conditions and the second the condition's type;
  // its values run up to the first 0. The last two zeros are the flags, which are sent only when
  // there is a condition.
  EXPECT_EQ(joined(Fields(f.begin() + 109, f.begin() + 119)), "1|1|a|1|150.5|265598|SMART|0|0|0");
  EXPECT_EQ(f.back(), "1");
}

// The fields of "a|b|c" (no field of the cases below holds a '|').
Fields split_fields(std::string_view text) {
  Fields out;
  // Empty fields are kept, also at the end: "7|" gives "7" and "". An empty text gives one empty
  // field, not none.
  for (std::size_t start = 0;;) {
    const std::size_t bar = text.find('|', start);
    // Without a further bar, bar - start is larger than what is left of the text, and substr cuts
    // it to the end. When the text ends in a bar, start equals its size, which substr still
    // accepts and answers with an empty piece.
    out.emplace_back(text.substr(start, bar - start));
    if (bar == std::string_view::npos) return out;
    start = bar + 1;
  }
}

// The orders the engine places and orders that reach every branch of the encoder, each with
// its frame's fields as the encoder wrote them (joined with '|'), the frame rebuilt from them
// byte for byte.
Order engine_order(const std::string& action, double stop, double limit, const std::string& ref) {
  // Like stop_limit, this takes the stop first. The entry made with 3.45 and 3.5 is therefore
  // recorded as "STP LMT|3.5|3.45".
  Order o = testing::stop_limit(action, stop, limit);
  o.orderRef = ref;
  o.account = "DU1234567";
  return o;
}

// Prices and sizes of every spelling: long fractions, exponent forms, negatives, integers at
// the edge of the exact range.
Order odd_numbers_order() {
  // The text changes form with size: 1e16 is recorded as "1e+16" but the 1e15 below as
  // "1000000000000000", and 1e-5 as "1e-05" while 0.0001 stays "0.0001".
  Order o = testing::stop_limit("SELL", 1e16, 1e-5);
  o.totalQuantity = 0.30000000000000004;
  o.discretionaryAmt = -2.25;
  o.percentOffset = 0.0001;
  o.nbboPriceCap = 1234567.89;
  o.startingPrice = 123456789012.345;
  // This is 2^53 + 1, which a double can't hold. The literal itself becomes 9007199254740992, and
  // the record has that number.
  o.stockRefPrice = 9007199254740993.0;
  // The sign of a negative zero is dropped: the record has "0".
  o.delta = -0.0;
  o.stockRangeLower = 1.5e16;
  o.stockRangeUpper = 2.2250738585072014e-308;
  // The literal is the smallest double above zero, whose shortest spelling is "5e-324". The record
  // has that form, as numbers are written with no more digits than they need.
  o.volatility = 4.9e-324;
  o.trailStopPrice = 1e300;
  o.trailingPercent = 99.99999999999999;
  // The double just below the largest one. It must go out as a number with all its digits, not as
  // an unset quantity, so a test for unset values can't be a loose one.
  o.cashQty = 1.7976931348623155e308;
  o.triggerPrice = 0.1;
  o.lmtPriceOffset = -1e-4;
  o.adjustedStopPrice = 150.07;
  o.adjustedStopLimitPrice = 0.000099999;
  o.adjustedTrailingAmount = 1e15;
  o.minQty = -5;
  o.parentId = 2147483647;  // the largest an id holds where long is 32 bits (Windows)
  o.displaySize = INT_MIN;
  o.origin = 1;
  o.shortSaleSlot = 2;
  o.exemptCode = 12;
  o.ocaType = 3;
  o.auctionStrategy = 2;
  // A zero that was set differs from a value left unset: this one is sent as "0", where an
  // untouched order has an empty field.
  o.volatilityType = 0;
  o.referencePriceType = -1;
  o.adjustableTrailingUnit = 0;
  // Three states share the last field: "0" for false, "1" for true and empty when it was never
  // set.
  o.usePriceMgmtAlgo = false;
  return o;
}

// One recorded order: the arguments for encode_place_order, the expected fields joined with '|',
// and in printable the answer expected from text_is_printable_ascii().
struct PlaceOrderCase {
  const char* name;
  int version;
  OrderId id;
  Contract contract;
  Order order;
  bool printable;
  const char* fields;
};

std::vector<PlaceOrderCase> place_order_cases() {
  Order non_ascii_ref = engine_order("BUY", 150, 150.1, "caf\xc3\xa9");
  Order tab_account = engine_order("SELL", 150, 149.9, "TW:AAPL");
  tab_account.account = "DU1\t";
  // The length is given because a string built from the literal alone would end at the NUL. A NUL
  // also ends a field in the frame, so this symbol is recorded as two fields, "A|B", and the frame
  // has one more than usual.
  Contract nul_symbol = testing::stock(std::string("A\0B", 3));
  Order del_param = everything_order();
  // DEL, 0x7f, is the first byte above the printable range. Replacing the list also lowers the
  // parameter count in the record from 2 to 1.
  del_param.algoParams = {{"p", "\x7f"}};
  Order high_misc = everything_order();
  high_misc.orderMiscOptions = {{"k", "\xff"}};
  // Space and '~' are the first and last printable characters, so this reference must still count
  // as printable.
  Order space_only = engine_order("BUY", 1, 1, " ~");
  // The line breaks inside the recorded texts mean nothing, as adjacent literals are joined. A hex
  // escape takes in every hex digit after it, so each one here is followed by a character such as
  // '|' or ';' or by the end of its literal. The bytes between bars can't include a NUL, since
  // fields is read as a C string.
  return {
      {"the engine's entry", 151, 101, option_contract(),
       engine_order("BUY", 3.45, 3.5, "TW:AAPL_C_150.00_20250117:E:101"), true,
       "3|101|714623445|AAPL|OPT|20250117|150|C|100|SMART||USD|AAPL  250117C00150000|AAPL|||BUY|"
       "100|STP LMT|3.5|3.45|GTC||DU1234567|O|0|TW:AAPL_C_150.00_20250117:E:101|1|0|0|0|0|4|1|0|"
       "|0||||||||0||-1|0|||0|||0|0||0||||||0|||||0|||||||||||0|||0|0|||0||0|0|0|0||1.797693135e"
       "+308|1.797693135e+308|1.797693135e+308|1.797693135e+308|1.797693135e+308|2147483647|||||"
       "||||0|0|0|"},
      {"the engine's stop loss", 151, 102, option_contract(),
       engine_order("SELL", 2.05, 2, "TW:AAPL_C_150.00_20250117:X:101"), true,
       "3|102|714623445|AAPL|OPT|20250117|150|C|100|SMART||USD|AAPL  250117C00150000|AAPL|||SELL"
       "|100|STP LMT|2|2.05|GTC||DU1234567|O|0|TW:AAPL_C_150.00_20250117:X:101|1|0|0|0|0|4|1|0||"
       "0||||||||0||-1|0|||0|||0|0||0||||||0|||||0|||||||||||0|||0|0|||0||0|0|0|0||1.797693135e+"
       "308|1.797693135e+308|1.797693135e+308|1.797693135e+308|1.797693135e+308|2147483647||||||"
       "|||0|0|0|"},
      {"a stock's stop limit, newer server", 157, 7, testing::stock("AAPL"),
       engine_order("SELL", 150, 149.5, "TW:AAPL:SL"), true,
       "3|7|0|AAPL|STK||0|||SMART||USD|||||SELL|100|STP LMT|149.5|150|GTC||DU1234567||0|TW:AAPL:"
       "SL|1|0|0|0|0|4|1|0||0||||||||0||-1|0|||0|||0|0||0||||||0|||||0|||||||||||0|||0|0|||0||0|"
       "0|0|0||1.797693135e+308|1.797693135e+308|1.797693135e+308|1.797693135e+308|1.797693135e+"
       "308|2147483647|||||||||0|0|0|"},
      {"everything unset", 100, 0, Contract{}, Order{}, true,
       "3|0|0||||0|||||||||||0|||||||O|0||1|0|0|0|0|0|0|0||0||||||||0||-1|0|||0|||0|0||0||||||0|"
       "||||0|||||||||||0|||0|0|||0||0|0|0|0||1.797693135e+308|1.797693135e+308|1.797693135e+308"
       "|1.797693135e+308|1.797693135e+308|2147483647|||||||||0|0|0|"},
      {"unusual numbers", 151, -1, testing::stock("BRK B"), odd_numbers_order(), true,
       "3|-1|0|BRK B|STK||0|||SMART||USD|||||SELL|0.30000000000000004|STP LMT|1e-05|1e+16|GTC|||"
       "O|1||1|2147483647|0|0|-2147483648|4|1|0||-2.25||||||||2||12|3|||0|-5|0.0001|0|0|12345"
       "67.89|2|123456789012.345|9007199254740992|0|1.5e+16|2.2250738585072014e-308|0|5e-324|0||"
       "|0|-1|1e+300|99.99999999999999||||||||0|||0|0|||0||0|0|0|0||0.1|-0.0001|150.07|9.9999e-0"
       "5|1000000000000000|0||||1.7976931348623155e+308|||||0|0|0|0"},
      {"every group", 151, 2147483647, combo_contract(), everything_order(), true,
       "3|2147483647|0|SPY|BAG||0|||SMART||USD|||ISIN|US78462F1030|BUY|100|PEG BENCH|413|412.5|G"
       "TC|oca1||C|0||1|0|0|0|0|4|1|0|2|756733|1|BUY|SMART|0|0||-1|9999|2|SELL|SMART|2|1|X|0|2||"
       "1.25|1|NonGuaranteed|1||0|20250101 09:30:00|20250201 16:00:00|g|EqualQuantity|50|p|m|0|L"
       "|-1|0|A|F|1|||1|1||0||||||1|||LMT|1.5|42|DF|DA|IB|O|1|1|DL|1||||10|5|0.05|0.01|60|0.5|1|"
       "100|20|1|t|20250101 09:30:00|20250101 16:00:00|D|0.5|1|CA|Away|1|1|12345|0.25|412.5|Adap"
       "tive|2|adaptivePriority|Normal|x||a1|1|k=v;=;|1|1|1|8314|1|0.5|0.25|ISLAND|6|1|a|1|150.5"
       "|265598|SMART|2|3|o|0|20250101 10:00:00|4|a|1|30|5|a|STK|SMART|SPY|6|a|1|100000|756733|A"
       "RCA|7|a|1|2.5|756733|ARCA|1|1|STP|1.797693135e+308|1.797693135e+308|1.797693135e+308|1.7"
       "97693135e+308|1.797693135e+308|2147483647|op|n|v||dm|da|et|ea|1|1|1|1"},
      {"every group, newer server", 176, 9, combo_contract(), everything_order(), true,
       "3|9|0|SPY|BAG||0|||SMART||USD|||ISIN|US78462F1030|BUY|100|PEG BENCH|413|412.5|GTC|oca1||"
       "C|0||1|0|0|0|0|4|1|0|2|756733|1|BUY|SMART|0|0||-1|9999|2|SELL|SMART|2|1|X|0|2||1.25|1|No"
       "nGuaranteed|1||0|20250101 09:30:00|20250201 16:00:00|g|EqualQuantity|50|p|m|0|L|-1|0|A|F"
       "|1|||1|1||0||||||1|||LMT|1.5|42|DF|DA|IB|O|1|1|DL|1||||10|5|0.05|0.01|60|0.5|1|100|20|1|"
       "t|20250101 09:30:00|20250101 16:00:00|D|0.5|1|CA|Away|1|1|12345|0.25|412.5|Adaptive|2|ad"
       "aptivePriority|Normal|x||a1|1|k=v;=;|1|1|1|8314|1|0.5|0.25|ISLAND|6|1|a|1|150.5|265598|S"
       "MART|2|3|o|0|20250101 10:00:00|4|a|1|30|5|a|STK|SMART|SPY|6|a|1|100000|756733|ARCA|7|a|1"
       "|2.5|756733|ARCA|1|1|STP|1.797693135e+308|1.797693135e+308|1.797693135e+308|1.797693135e"
       "+308|1.797693135e+308|2147483647|op|n|v||dm|da|et|ea|1|1|1|1"},
      {"printable edges", 151, 3, testing::stock("AAPL"), space_only, true,
       "3|3|0|AAPL|STK||0|||SMART||USD|||||BUY|100|STP LMT|1|1|GTC||DU1234567|O|0| ~|1|0|0|0|0|4"
       "|1|0||0||||||||0||-1|0|||0|||0|0||0||||||0|||||0|||||||||||0|||0|0|||0||0|0|0|0||1.79769"
       "3135e+308|1.797693135e+308|1.797693135e+308|1.797693135e+308|1.797693135e+308|2147483647"
       "|||||||||0|0|0|"},
      {"UTF-8 in the order reference", 151, 4, option_contract(), non_ascii_ref, false,
       "3|4|714623445|AAPL|OPT|20250117|150|C|100|SMART||USD|AAPL  250117C00150000|AAPL|||BUY|10"
       "0|STP LMT|150.1|150|GTC||DU1234567|O|0|caf\xc3\xa9|1|0|0|0|0|4|1|0||0||||||||0||-1|0|||0"
       "|||0|0||0||||||0|||||0|||||||||||0|||0|0|||0||0|0|0|0||1.797693135e+308|1.797693135e+308"
       "|1.797693135e+308|1.797693135e+308|1.797693135e+308|2147483647|||||||||0|0|0|"},
      {"a tab in the account", 151, 5, option_contract(), tab_account, false,
       "3|5|714623445|AAPL|OPT|20250117|150|C|100|SMART||USD|AAPL  250117C00150000|AAPL|||SELL|1"
       "00|STP LMT|149.9|150|GTC||DU1\x09|O|0|TW:AAPL|1|0|0|0|0|4|1|0||0||||||||0||-1|0|||0|||0|"
       "0||0||||||0|||||0|||||||||||0|||0|0|||0||0|0|0|0||1.797693135e+308|1.797693135e+308|1.79"
       "7693135e+308|1.797693135e+308|1.797693135e+308|2147483647|||||||||0|0|0|"},
      {"a NUL in the symbol", 151, 6, nul_symbol, engine_order("BUY", 1, 1, ""), false,
       "3|6|0|A|B|STK||0|||SMART||USD|||||BUY|100|STP LMT|1|1|GTC||DU1234567|O|0||1|0|0|0|0|4|1|"
       "0||0||||||||0||-1|0|||0|||0|0||0||||||0|||||0|||||||||||0|||0|0|||0||0|0|0|0||1.79769313"
       "5e+308|1.797693135e+308|1.797693135e+308|1.797693135e+308|1.797693135e+308|2147483647|||"
       "||||||0|0|0|"},
      {"DEL in an algo parameter", 151, 8, combo_contract(), del_param, false,
       "3|8|0|SPY|BAG||0|||SMART||USD|||ISIN|US78462F1030|BUY|100|PEG BENCH|413|412.5|GTC|oca1||"
       "C|0||1|0|0|0|0|4|1|0|2|756733|1|BUY|SMART|0|0||-1|9999|2|SELL|SMART|2|1|X|0|2||1.25|1|No"
       "nGuaranteed|1||0|20250101 09:30:00|20250201 16:00:00|g|EqualQuantity|50|p|m|0|L|-1|0|A|F"
       "|1|||1|1||0||||||1|||LMT|1.5|42|DF|DA|IB|O|1|1|DL|1||||10|5|0.05|0.01|60|0.5|1|100|20|1|"
       "t|20250101 09:30:00|20250101 16:00:00|D|0.5|1|CA|Away|1|1|12345|0.25|412.5|Adaptive|1|p|"
       "\x7f|a1|1|k=v;=;|1|1|1|8314|1|0.5|0.25|ISLAND|6|1|a|1|150.5|265598|SMART|2|3|o|0|2025010"
       "1 10:00:00|4|a|1|30|5|a|STK|SMART|SPY|6|a|1|100000|756733|ARCA|7|a|1|2.5|756733|ARCA|1|1"
       "|STP|1.797693135e+308|1.797693135e+308|1.797693135e+308|1.797693135e+308|1.797693135e+30"
       "8|2147483647|op|n|v||dm|da|et|ea|1|1|1|1"},
      {"a high byte in a misc option", 151, 8, combo_contract(), high_misc, false,
       "3|8|0|SPY|BAG||0|||SMART||USD|||ISIN|US78462F1030|BUY|100|PEG BENCH|413|412.5|GTC|oca1||"
       "C|0||1|0|0|0|0|4|1|0|2|756733|1|BUY|SMART|0|0||-1|9999|2|SELL|SMART|2|1|X|0|2||1.25|1|No"
       "nGuaranteed|1||0|20250101 09:30:00|20250201 16:00:00|g|EqualQuantity|50|p|m|0|L|-1|0|A|F"
       "|1|||1|1||0||||||1|||LMT|1.5|42|DF|DA|IB|O|1|1|DL|1||||10|5|0.05|0.01|60|0.5|1|100|20|1|"
       "t|20250101 09:30:00|20250101 16:00:00|D|0.5|1|CA|Away|1|1|12345|0.25|412.5|Adaptive|2|ad"
       "aptivePriority|Normal|x||a1|1|k=\xff;|1|1|1|8314|1|0.5|0.25|ISLAND|6|1|a|1|150.5|265598|"
       "SMART|2|3|o|0|20250101 10:00:00|4|a|1|30|5|a|STK|SMART|SPY|6|a|1|100000|756733|ARCA|7|a|"
       "1|2.5|756733|ARCA|1|1|STP|1.797693135e+308|1.797693135e+308|1.797693135e+308|1.797693135"
       "e+308|1.797693135e+308|2147483647|op|n|v||dm|da|et|ea|1|1|1|1"},
  };
}

TEST(Encoder, PlacesOrdersInTheirRecordedBytes) {
  FieldWriter reused;
  // The unprintable reference makes sure the writer's printable mark is false before the first
  // case, which expects true. The frame is also longer than that case's, so bytes or a mark that
  // clear() left behind would show up at once.
  Order long_and_unprintable = everything_order();
  long_and_unprintable.orderRef = "\x01";
  encode_place_order(reused, 151, 1, combo_contract(), long_and_unprintable);
  for (const auto& c : place_order_cases()) {
    // frame_of adds what surrounds the fields, so the comparison covers the whole message and not
    // only its payload.
    const std::string expected = testing::frame_of(split_fields(c.fields));
    FieldWriter fresh;
    encode_place_order(fresh, c.version, c.id, c.contract, c.order);
    EXPECT_EQ(fresh.frame(), expected) << c.name;
    // The bytes that end the fields must not count as unprintable, or no order could give true
    // here; only what the fields contain decides.
    EXPECT_EQ(fresh.text_is_printable_ascii(), c.printable) << c.name;
    // A writer cleared after another frame, as one kept between requests is.
    reused.clear();
    // Cases with printable true and false follow one another, so the writer is checked after both
    // kinds of frame.
    encode_place_order(reused, c.version, c.id, c.contract, c.order);
    EXPECT_EQ(reused.frame(), expected) << c.name << ", reused writer";
    EXPECT_EQ(reused.text_is_printable_ascii(), c.printable) << c.name << ", reused writer";
  }
}

}  // namespace
}  // namespace tarnwick::broker
