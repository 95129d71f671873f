// A placeOrder request encoded ahead of the order id and the order reference it goes out
// with, so that sending it later costs copying its bytes rather than encoding the order.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "broker/records.h"
#include "broker/wire.h"

namespace tarnwick::broker {

// A placeOrder request encoded once, put together later for an order id and reference
// without encoding the order again: the frame is byte for byte what encode_place_order gives
// for the same contract and order with that id and that orderRef.
class PreparedOrderRequest {
 public:
  // Encodes `order` on `contract` for a connection of `server_version`; the order's own
  // orderRef is not used.
  PreparedOrderRequest(int server_version, const Contract& contract, const Order& order);

  int server_version() const { return server_version_; }
  // Writes the payload for `order_id` and `order_ref` into `w` (an empty writer), as
  // encode_place_order would.
  void write(FieldWriter& w, OrderId order_id, std::string_view order_ref) const;

 private:
  int server_version_;
  // The fields after the order id up to the orderRef, then those after it.
  std::string fields_;
  std::size_t head_size_ = 0;
  std::size_t head_count_ = 0;
  std::size_t tail_count_ = 0;
  // Whether every string field of the order (its reference aside) is printable ASCII.
  bool printable_ = true;
};

}  // namespace tarnwick::broker
