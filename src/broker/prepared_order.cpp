/*
 * Encodes an order once, with order id 0 and an empty reference, and keeps only the bytes between
 * and after those two fields. Writing a request then splices the real id and reference around the
 * stored bytes.
 */
#include "broker/prepared_order.h"

#include "broker/encoder.h"

namespace tarnwick::broker {

PreparedOrderRequest::PreparedOrderRequest(int server_version, const Contract& contract,
                                           const Order& order)
    : server_version_(server_version) {
  Order unreferenced = order;
  unreferenced.orderRef.clear();
  FieldWriter w;
  PlaceOrderLayout layout;
  encode_place_order(w, server_version, 0, contract, unreferenced, &layout);
  const std::string_view payload = w.payload();
  const std::string_view head = payload.substr(layout.id_end, layout.ref_begin - layout.id_end);
  const std::string_view tail = payload.substr(layout.ref_end);
  fields_.reserve(head.size() + tail.size());
  fields_.append(head).append(tail);
  head_size_ = head.size();
  head_count_ = layout.fields_before_ref - 2;  // after the message id and the order id
  // The reference is the one field taken off here. With 40 fields before it and 100 in all, the
  // head has 38 and the tail 59; the three fields write puts itself make up the 100.
  tail_count_ = w.field_count() - layout.fields_before_ref - 1;
  printable_ = w.text_is_printable_ascii();
}

void PreparedOrderRequest::write(FieldWriter& w, OrderId order_id,
                                 std::string_view order_ref) const {
  const std::string_view fields = fields_;
  w.reserve(fields.size() + order_ref.size() + 2 * wire_detail::kMaxNumberText);
  w.put_int(outgoing::PLACE_ORDER).put_int(order_id);
  w.put_encoded(fields.substr(0, head_size_), head_count_, printable_);
  w.put_string(order_ref);
  w.put_encoded(fields.substr(head_size_), tail_count_, printable_);
}

}  // namespace tarnwick::broker
