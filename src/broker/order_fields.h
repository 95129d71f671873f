// The open-order and completed-order layouts, read field for field into the client's records.
// Both layouts share most of their field groups (the order's head, its timing, allocation,
// price range, volatility, combo, clearing and condition groups); each group has one reader
// here, and the two layouts differ only in the few fields between them.
#pragma once

#include <cstddef>

#include "broker/records.h"
#include "broker/wire.h"

namespace tarnwick::broker {

// The open order layout; false when the message cannot be read whole (too few fields, or an
// order condition whose layout is unknown). When it returns true every field of the records has
// been set, from the message or to its default, so the records of an earlier order (open or
// completed) can be passed in as they are.
// `status_at`, when given, is set to where the status field starts in the payload.
bool read_open_order(FieldReader& r, OrderId& orderId, Contract& c, Order& o, OrderState& s,
                     std::size_t* status_at = nullptr);

// The completed order layout: no order id, no client id, none of the open order's margin
// fields; the final state and when it was reached at the end. False as above. It expects
// records that hold their defaults.
bool read_completed_order(FieldReader& r, Contract& c, Order& o, OrderState& s);

}  // namespace tarnwick::broker
