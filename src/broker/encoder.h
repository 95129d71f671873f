// Builds the request frames the client sends, field for field as the broker expects them at
// the negotiated server version.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "broker/records.h"
#include "broker/wire.h"

namespace tarnwick::broker {

// Message ids of requests.
namespace outgoing {
inline constexpr int REQ_MKT_DATA = 1, CANCEL_MKT_DATA = 2, PLACE_ORDER = 3, CANCEL_ORDER = 4,
                     REQ_OPEN_ORDERS = 5, REQ_ACCT_DATA = 6, REQ_EXECUTIONS = 7, REQ_IDS = 8,
                     REQ_AUTO_OPEN_ORDERS = 15, REQ_ALL_OPEN_ORDERS = 16, REQ_MANAGED_ACCTS = 17,
                     REQ_CURRENT_TIME = 49, REQ_MARKET_DATA_TYPE = 59, REQ_POSITIONS = 61,
                     CANCEL_POSITIONS = 64, START_API = 71, REQ_COMPLETED_ORDERS = 99;
}  // namespace outgoing

// From this server version on, an empty openClose is sent as it is; below it the broker
// expected the customer default "O".
inline constexpr int kServerVersionNoDefaultOpenClose = 155;

void encode_start_api(FieldWriter& w, int clientId, const std::string& optionalCapabilities);
void encode_req_ids(FieldWriter& w, int numIds);
void encode_req_current_time(FieldWriter& w);
void encode_req_managed_accts(FieldWriter& w);
void encode_req_positions(FieldWriter& w);
void encode_cancel_positions(FieldWriter& w);
void encode_req_all_open_orders(FieldWriter& w);
void encode_req_open_orders(FieldWriter& w);
void encode_req_auto_open_orders(FieldWriter& w, bool autoBind);
void encode_req_account_updates(FieldWriter& w, bool subscribe, const std::string& acctCode);
void encode_req_executions(FieldWriter& w, int reqId, const ExecutionFilter& filter);
void encode_req_completed_orders(FieldWriter& w, bool apiOnly);
void encode_req_mkt_data(FieldWriter& w, TickerId tickerId, const Contract& contract,
                         const std::string& genericTickList, bool snapshot,
                         bool regulatorySnapshot, const std::vector<TagValue>& mktDataOptions);
void encode_cancel_mkt_data(FieldWriter& w, TickerId tickerId);
void encode_req_market_data_type(FieldWriter& w, int marketDataType);
// Where a placeOrder payload holds its order id and its orderRef: offsets into the payload.
struct PlaceOrderLayout {
  std::size_t id_end = 0;  // the order id field ends here (with its NUL)
  std::size_t ref_begin = 0;
  std::size_t ref_end = 0;  // the orderRef field, with its NUL
  std::size_t fields_before_ref = 0;
};

// `layout`, when given, is set to where the fields went.
void encode_place_order(FieldWriter& w, int serverVersion, OrderId orderId,
                        const Contract& contract, const Order& order,
                        PlaceOrderLayout* layout = nullptr);
void encode_cancel_order(FieldWriter& w, OrderId orderId);

}  // namespace tarnwick::broker
