// Turns one frame's payload into the matching EWrapper callback.
//
// Tolerant by design: an unknown message id is skipped (named once on the console), a known
// message with too few fields is dropped with a console line, and fields past the end of a
// known layout are ignored. Callbacks run only after the whole message has been read, so a
// dropped message never produces a partial callback.
#pragma once

#include <bitset>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "broker/ewrapper.h"
#include "broker/order_report_repeat.h"
#include "broker/wire.h"

namespace tarnwick::broker {

class FieldReader;

// Message ids the broker sends.
namespace incoming {
inline constexpr int TICK_PRICE = 1, TICK_SIZE = 2, ORDER_STATUS = 3, ERR_MSG = 4, OPEN_ORDER = 5,
                     ACCT_VALUE = 6, PORTFOLIO_VALUE = 7, ACCT_UPDATE_TIME = 8, NEXT_VALID_ID = 9,
                     EXECUTION_DATA = 11, MANAGED_ACCTS = 15, TICK_GENERIC = 45, TICK_STRING = 46,
                     CURRENT_TIME = 49, OPEN_ORDER_END = 53, ACCT_DOWNLOAD_END = 54,
                     EXECUTION_DATA_END = 55, TICK_SNAPSHOT_END = 57, MARKET_DATA_TYPE = 58,
                     COMMISSION_REPORT = 59, POSITION_DATA = 61, POSITION_END = 62,
                     TICK_REQ_PARAMS = 81, COMPLETED_ORDER = 101,
                     COMPLETED_ORDERS_END = 102;
}  // namespace incoming

// An order's "Filled" status found among a read's frames not yet delivered.
struct FillAhead {
  OrderId order_id = 0;
  double avg_fill_price = 0.0;
  std::size_t frames_before = 0;  // frames ahead of it
};

// Looks through the frames not yet taken for an order's "Filled" status that only reports of
// orders' progress come before (executions, commission reports, order reports, "Submitted" and
// "PreSubmitted" statuses): acting on the fill before they are delivered changes nothing they
// tell. Any other message ahead of it ends the look, and so does any other status. The status
// is read as the decoder reads it, so a status found here is one the decoder delivers. The
// order reports passed over are kept with the size each gives (sizes_ahead()): one that changes
// an order's size (in TWS) does change what the fill's handling meets, which the listener
// judges.
class FillLookahead {
 public:
  std::optional<FillAhead> find(const FrameSplitter& frames);
  // Whether the last find() saw nothing but reports of orders' progress up to the end of what
  // was read: a fill that arrives behind them would be found ahead of them too.
  bool only_progress_ahead() const { return only_progress_ahead_; }
  // The order reports ahead of the fill the last find() found, in the order read, each with
  // its order's size (valid until the next find()).
  const std::vector<OrderSizeAhead>& sizes_ahead() const { return sizes_ahead_; }

 private:
  bool only_progress_ahead_ = false;
  std::vector<OrderSizeAhead> sizes_ahead_;  // its room kept between reads
  std::string status_;
  std::string why_held_;
};

class Decoder {
 public:
  enum class Outcome { kDelivered, kUnknown, kDropped };

  // Console lines about skipped and dropped messages go to `log` (nullptr: nowhere).
  explicit Decoder(EWrapper& wrapper, std::ostream* log = &std::cout)
      : wrapper_(wrapper), log_(log) {}

  // Exceptions thrown by a callback pass through.
  Outcome decode(std::string_view payload);

 private:
  // The open and completed orders, read into the reused records below.
  Outcome decode_open_order(FieldReader& r, std::string_view payload);
  Outcome decode_completed_order(FieldReader& r);
  Outcome dropped(int id, std::string_view why);
  Outcome delivered_or_dropped(int id, bool delivered);  // dropped: too few fields
  Outcome unknown(int id);
  void reset_order_records();  // before a completed order

  EWrapper& wrapper_;
  std::ostream* log_;
  std::bitset<1024> unknown_seen_;
  // Reused for every open and completed order, which keeps the strings' buffers, so a steady
  // stream of orders costs no allocations: a completed order resets them to the defaults by
  // assignment first, an open order sets every field itself.
  Contract contract_;
  Order order_;
  OrderState state_;
  // The open order the records hold, its id and its report, for a repeat with a new status.
  OrderId open_order_id_ = 0;
  OrderReportRepeat open_order_report_;
  // Reused in the same way for the other messages of a fill: orderStatus, execDetails and
  // commissionReport. Each read sets every field its message carries, and the fields it
  // carries not (a few of the contract's) are never written, so no reset is needed.
  std::string status_;
  std::string why_held_;
  Contract execution_contract_;
  Execution execution_;
  CommissionReport commission_;
};

}  // namespace tarnwick::broker
