#include "broker/prepared_order.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "broker/encoder.h"
#include "broker_test_util.h"

namespace tarnwick::broker {
namespace {

// The engine's hedge on its option, carrying a reference of its own that a prepared request
// must not keep (it is not printable either).
Order hedge_with_own_ref() {
  Order o = testing::stop_limit("SELL", 2.05, 2);
  o.account = "DU1234567";
  o.orderRef = "caf\xc3\xa9:1";
  return o;
}

Order non_ascii_account() {
  Order o = testing::stop_limit("BUY", 150, 150.1);
  o.account = "DU\xc3\xa9";
  return o;
}

TEST(PreparedOrderRequest, WritesWhatTheEncoderWritesForEachIdAndReference) {
  const struct {
    const char* name;
    Contract contract;
    Order order;
  } orders[] = {
      {"the engine's hedge", testing::option_contract(), hedge_with_own_ref()},
      {"every group", testing::combo_contract(), testing::everything_order()},
      {"UTF-8 in the account", testing::option_contract(), non_ascii_account()},
  };
  // Either side of the version that sends an empty openClose as it is.
  const int versions[] = {151, kServerVersionNoDefaultOpenClose - 1,
                          kServerVersionNoDefaultOpenClose, 176};
  const OrderId ids[] = {1, 9, 10, 2147483647};
  const std::string_view refs[] = {"", "SL", "TW:AAPL_C_150.00_20250117:SL:2147483647",
                                   "TW:caf\xc3\xa9:SL:1", std::string_view("TW\0:SL", 6)};
  FieldWriter written;  // cleared between requests, as the client's writer is
  for (const auto& o : orders) {
    for (const int version : versions) {
      const PreparedOrderRequest prepared(version, o.contract, o.order);
      EXPECT_EQ(prepared.server_version(), version);
      for (const OrderId id : ids) {
        for (const std::string_view ref : refs) {
          Order referenced = o.order;
          referenced.orderRef = ref;
          FieldWriter expected;
          encode_place_order(expected, version, id, o.contract, referenced);
          written.clear();
          prepared.write(written, id, ref);
          const std::string where = std::string(o.name) + ", version " +
                                    std::to_string(version) + ", id " + std::to_string(id) +
                                    ", ref " + testing::joined(testing::fields_of(ref));
          EXPECT_EQ(written.frame(), expected.frame()) << where;
          EXPECT_EQ(written.field_count(), expected.field_count()) << where;
          EXPECT_EQ(written.text_is_printable_ascii(), expected.text_is_printable_ascii())
              << where;
        }
      }
    }
  }
}

}  // namespace
}  // namespace tarnwick::broker
