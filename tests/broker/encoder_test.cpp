#include "broker/encoder.h"

#include <gtest/gtest.h>

#include <functional>

#include "broker/eclient.h"
#include "broker_test_util.h"

namespace tarnwick::broker {
namespace {

using testing::Fields;
using testing::fields_of;
using testing::joined;
using testing::stock;

Fields encoded(const std::function<void(FieldWriter&)>& encode) {
  FieldWriter w;
  encode(w);
  return fields_of(w.payload());
}

TEST(Encoder, WritesEachRequestFieldForField) {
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
  for (const auto& c : cases) EXPECT_EQ(joined(encoded(c.encode)), c.fields) << c.name;
}

// The hedge's stop-limit order: everything not set here keeps the record's default.
Order hedge_order() {
  Order o = testing::stop_limit("SELL", 150, 149.5);
  o.eTradeOnly = false;
  o.firmQuoteOnly = false;
  return o;
}

TEST(Encoder, PlacesTheHedgeOrderInAllItsFields) {
  const Fields fields = encoded([](FieldWriter& w) {
    encode_place_order(w, kMaxClientVersion, 10, stock("AAPL"), hedge_order());
  });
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
  EXPECT_EQ(fields[26], "TW:AAPL_20250117_150_C:SL");
}

TEST(Encoder, SendsAnEmptyOpenCloseFromTheVersionThatNoLongerDefaultsIt) {
  for (int version : {151, 154, 155, 157}) {
    const Fields fields = encoded([&](FieldWriter& w) {
      encode_place_order(w, version, 1, stock("AAPL"), hedge_order());
    });
    EXPECT_EQ(fields[24], version < 155 ? "O" : "") << version;
  }
  Order closing = hedge_order();
  closing.openClose = "C";
  const Fields fields = encoded(
      [&](FieldWriter& w) { encode_place_order(w, 151, 1, stock("AAPL"), closing); });
  EXPECT_EQ(fields[24], "C");
}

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
  EXPECT_EQ(joined(Fields(f.begin() + 65, f.begin() + 75)), "LMT||0|||||0|0|");
  EXPECT_EQ(joined(Fields(f.begin() + 81, f.begin() + 89)), "0.5||||0|||0");
  EXPECT_EQ(joined(Fields(f.begin() + 92, f.begin() + 94)), "D|0.5");
  EXPECT_EQ(joined(Fields(f.begin() + 99, f.begin() + 103)), "Adaptive|1|adaptivePriority|Normal");
  EXPECT_EQ(joined(Fields(f.begin() + 109, f.begin() + 119)), "1|1|a|1|150.5|265598|SMART|0|0|0");
  EXPECT_EQ(f.back(), "1");
}

}  // namespace
}  // namespace tarnwick::broker
