#include "broker_test_util.h"

#include <chrono>

namespace tarnwick::broker::testing {

std::string payload_of(const Fields& fields) {
  std::string out;
  for (const auto& f : fields) {
    out += f;
    out += '\0';
  }
  return out;
}

std::string frame_of(const Fields& fields) {
  const std::string payload = payload_of(fields);
  std::string out(4, '\0');
  store_u32_be(out.data(), static_cast<std::uint32_t>(payload.size()));
  return out + payload;
}

Fields fields_of(std::string_view payload) {
  Fields out;
  std::size_t start = 0;
  for (std::size_t i = 0; i < payload.size(); ++i) {
    if (payload[i] == '\0') {
      out.emplace_back(payload.substr(start, i - start));
      start = i + 1;
    }
  }
  if (start < payload.size()) out.emplace_back(payload.substr(start));
  return out;
}

std::string joined(const Fields& fields) {
  std::string out;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += '|';
    out += fields[i];
  }
  return out;
}

std::string num(double value) { return value == UNSET_DOUBLE ? "unset" : format_double(value); }

Contract stock(const std::string& symbol) {
  Contract c;
  c.symbol = symbol;
  c.secType = "STK";
  c.exchange = "SMART";
  c.currency = "USD";
  return c;
}

Order stop_limit(const std::string& action, double stop, double limit) {
  Order o;
  o.action = action;
  o.totalQuantity = 100;
  o.orderType = "STP LMT";
  o.auxPrice = stop;
  o.lmtPrice = limit;
  o.tif = "GTC";
  o.triggerMethod = 4;
  o.outsideRth = true;
  return o;
}

namespace {
std::string b(bool v) { return v ? "1" : "0"; }
}  // namespace

std::vector<RecordingWrapper::Event> RecordingWrapper::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<std::string> RecordingWrapper::texts() const {
  std::vector<std::string> out;
  for (const auto& e : events()) out.push_back(e.text);
  return out;
}

std::size_t RecordingWrapper::count(std::string_view prefix) const {
  std::size_t n = 0;
  for (const auto& e : events()) n += std::string_view(e.text).starts_with(prefix) ? 1 : 0;
  return n;
}

bool RecordingWrapper::wait_for(std::string_view prefix, int ms) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(ms), [&] {
    for (const auto& e : events_) {
      if (std::string_view(e.text).starts_with(prefix)) return true;
    }
    return false;
  });
}

void RecordingWrapper::record(std::string text) {
  std::lock_guard lock(mutex_);
  events_.push_back({std::move(text), std::this_thread::get_id()});
  changed_.notify_all();
}

void RecordingWrapper::nextValidId(OrderId id) { record("nextValidId " + std::to_string(id)); }
void RecordingWrapper::managedAccounts(const std::string& a) { record("managedAccounts " + a); }
void RecordingWrapper::error(int id, int code, const std::string& text) {
  record("error " + std::to_string(id) + " " + std::to_string(code) + " " + text);
}
void RecordingWrapper::connectionClosed() { record("connectionClosed"); }
void RecordingWrapper::currentTime(long t) { record("currentTime " + std::to_string(t)); }
void RecordingWrapper::position(const std::string& account, const Contract& c, double pos,
                                double avg) {
  last_contract = c;
  record("position " + account + " " + std::to_string(c.conId) + " " + c.symbol + " " +
         c.secType + " " + c.lastTradeDateOrContractMonth + " " + num(c.strike) + " " + c.right +
         " " + c.multiplier + " " + c.exchange + " " + c.currency + " " + c.localSymbol + " " +
         c.tradingClass + " " + num(pos) + " " + num(avg));
}
void RecordingWrapper::positionEnd() { record("positionEnd"); }
void RecordingWrapper::openOrder(OrderId id, const Contract& c, const Order& o,
                                 const OrderState& s) {
  last_contract = c;
  last_order = o;
  last_state = s;
  record("openOrder " + std::to_string(id) + " " + c.symbol + " " + o.action + " " +
         num(o.totalQuantity) + " " + o.orderType + " " + num(o.lmtPrice) + " " +
         num(o.auxPrice) + " " + s.status);
}
void RecordingWrapper::openOrderEnd() { record("openOrderEnd"); }
void RecordingWrapper::orderStatus(OrderId id, const std::string& status, double filled,
                                   double remaining, double avg, long long perm, int parent,
                                   double last, int client, const std::string& why, double cap) {
  record("orderStatus " + std::to_string(id) + " " + status + " " + num(filled) + " " +
         num(remaining) + " " + num(avg) + " " + std::to_string(perm) + " " +
         std::to_string(parent) + " " + num(last) + " " + std::to_string(client) + " " + why +
         " " + num(cap));
}
void RecordingWrapper::execDetails(int req, const Contract& c, const Execution& e) {
  last_contract = c;
  last_execution = e;
  record("execDetails " + std::to_string(req) + " " + std::to_string(e.orderId) + " " + c.symbol +
         " " + e.side + " " + num(e.shares) + " " + num(e.price));
}
void RecordingWrapper::execDetailsEnd(int req) { record("execDetailsEnd " + std::to_string(req)); }
void RecordingWrapper::commissionReport(const CommissionReport& r) {
  last_commission = r;
  record("commissionReport " + r.execId + " " + num(r.commission) + " " + r.currency + " " +
         num(r.realizedPNL) + " " + num(r.yield) + " " + std::to_string(r.yieldRedemptionDate));
}
void RecordingWrapper::completedOrder(const Contract& c, const Order& o, const OrderState& s) {
  last_contract = c;
  last_order = o;
  last_state = s;
  record("completedOrder " + c.symbol + " " + o.action + " " + num(o.totalQuantity) + " " +
         o.orderType + " " + num(o.lmtPrice) + " " + num(o.auxPrice) + " " + o.orderRef + " " +
         std::to_string(o.permId) + " " + s.status + " " + num(o.filledQuantity));
}
void RecordingWrapper::completedOrdersEnd() { record("completedOrdersEnd"); }
void RecordingWrapper::updateAccountValue(const std::string& key, const std::string& val,
                                          const std::string& currency,
                                          const std::string& account) {
  record("updateAccountValue " + key + " " + val + " " + currency + " " + account);
}
void RecordingWrapper::updatePortfolio(const Contract& c, double pos, double price, double value,
                                       double cost, double unrealized, double realized,
                                       const std::string& account) {
  last_contract = c;
  record("updatePortfolio " + std::to_string(c.conId) + " " + c.symbol + " " + c.secType + " " +
         c.right + " " + c.primaryExchange + " " + c.tradingClass + " " + num(pos) + " " +
         num(price) + " " + num(value) + " " + num(cost) + " " + num(unrealized) + " " +
         num(realized) + " " + account);
}
void RecordingWrapper::updateAccountTime(const std::string& t) { record("updateAccountTime " + t); }
void RecordingWrapper::accountDownloadEnd(const std::string& a) {
  record("accountDownloadEnd " + a);
}
void RecordingWrapper::tickPrice(TickerId id, TickType field, double price, const TickAttrib& a) {
  record("tickPrice " + std::to_string(id) + " " + std::to_string(field) + " " + num(price) +
         " " + b(a.canAutoExecute) + b(a.pastLimit) + b(a.preOpen));
}
void RecordingWrapper::tickSize(TickerId id, TickType field, int size) {
  record("tickSize " + std::to_string(id) + " " + std::to_string(field) + " " +
         std::to_string(size));
}
void RecordingWrapper::tickString(TickerId id, TickType field, const std::string& value) {
  record("tickString " + std::to_string(id) + " " + std::to_string(field) + " " + value);
}
void RecordingWrapper::tickGeneric(TickerId id, TickType field, double value) {
  record("tickGeneric " + std::to_string(id) + " " + std::to_string(field) + " " + num(value));
}
void RecordingWrapper::tickReqParams(int id, double minTick, const std::string& bbo, int perms) {
  record("tickReqParams " + std::to_string(id) + " " + num(minTick) + " " + bbo + " " +
         std::to_string(perms));
}
void RecordingWrapper::tickSnapshotEnd(int req) { record("tickSnapshotEnd " + std::to_string(req)); }
void RecordingWrapper::marketDataType(TickerId req, int type) {
  record("marketDataType " + std::to_string(req) + " " + std::to_string(type));
}

}  // namespace tarnwick::broker::testing
