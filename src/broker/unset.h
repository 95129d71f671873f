// The broker's "unset" sentinels and the request id of messages tied to no request.
#pragma once

#include <cfloat>
#include <climits>

namespace tarnwick::broker {

inline constexpr int UNSET_INTEGER = INT_MAX;
inline constexpr double UNSET_DOUBLE = DBL_MAX;
inline constexpr long long UNSET_LONG = LLONG_MAX;

inline constexpr int NO_VALID_ID = -1;

}  // namespace tarnwick::broker
