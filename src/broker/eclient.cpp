#include "broker/eclient.h"

namespace tarnwick::broker {

class Connection {};

EClient::EClient(EWrapper& wrapper) : EClient(wrapper, Options{}) {}
EClient::EClient(EWrapper& wrapper, Options options) : wrapper_(wrapper), options_(options) {}
EClient::~EClient() = default;

void EClient::setConnectTimeout(std::chrono::milliseconds timeout) {
  std::lock_guard lock(mutex_);
  options_.connect_timeout = timeout;
}

std::shared_ptr<Connection> EClient::current() const {
  std::lock_guard lock(mutex_);
  return conn_;
}

bool EClient::connect(const std::string&, int, int clientId) {
  client_id_ = clientId;
  wrapper_.error(NO_VALID_ID, client_error::CONNECT_FAIL, "Couldn't connect to TWS.");
  wrapper_.connectionClosed();
  return false;
}
void EClient::run() {}
bool EClient::isConnected() const { return current() != nullptr; }
void EClient::disconnect() {}
int EClient::serverVersion() const { return 0; }
std::string EClient::twsConnectionTime() const { return {}; }

void EClient::startApi() {}
void EClient::reqIds(int) {}
void EClient::reqCurrentTime() {}
void EClient::reqManagedAccts() {}
void EClient::reqPositions() {}
void EClient::cancelPositions() {}
void EClient::reqAllOpenOrders() {}
void EClient::reqOpenOrders() {}
void EClient::reqAutoOpenOrders(bool) {}
void EClient::reqAccountUpdates(bool, const std::string&) {}
void EClient::reqExecutions(int, const ExecutionFilter&) {}
void EClient::reqMktData(TickerId, const Contract&, const std::string&, bool, bool,
                         const std::vector<TagValue>&) {}
void EClient::cancelMktData(TickerId) {}
void EClient::reqMarketDataType(int) {}
void EClient::placeOrder(OrderId, const Contract&, const Order&) {}
void EClient::cancelOrder(OrderId) {}

}  // namespace tarnwick::broker
