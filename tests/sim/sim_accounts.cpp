// The simulated broker's accounts: positions, account values and their reports.
#include "sim/clock_text.h"
#include "sim/messages.h"
#include "sim/sim_connection.h"

namespace tarnwick::sim {

// The end marker has to be queued last, since a client takes it as proof that the values and
// positions before it are complete. This only queues, with the mutex held by the caller.
void SimBroker::send_account_download(Connection& c, const std::string& account) {
  for (const auto& v : portfolio_.values_of(account)) queue(c, msg::update_account_value(v, account));
  for (const auto& p : portfolio_.positions_of(account)) {
    const Quote* q = market_.quote(p.contract.symbol);
    // Without a quote for the symbol the last price is passed as 0.
    queue(c, msg::update_portfolio(p, value_position(p, q ? q->last : 0)));
  }
  queue(c, msg::update_account_time(clock_text("%H:%M", Zone::kLocal)));
  queue(c, msg::account_download_end(account));
}

// Tells the subscribers about one position. The caller holds the mutex and calls end_step
// afterwards, which sends what is queued here.
void SimBroker::report_position(const Position& p) {
  const Quote* q = market_.quote(p.contract.symbol);
  std::string position = msg::position(p);
  std::string portfolio = msg::update_portfolio(p, value_position(p, q ? q->last : 0));
  for (auto& c : connections_) {
    if (c->dead || c->state != Connection::State::kReady) continue;
    // The lag also holds back frames queued later on this connection, so their order is kept.
    if (c->positions) queue(*c, position, faults_.position_lag);
    // A connection follows one account at a time, and an empty name means none.
    if (c->account_updates == p.account) queue(*c, portfolio, faults_.position_lag);
  }
}

// ---------------------------------------------------------------------------------------------
// Control API: accounts, positions, account values

void SimBroker::set_accounts(std::vector<std::string> accounts, std::optional<std::string> managed_text) {
  std::lock_guard lock(mu_);
  // Copied here because the list is moved into the portfolio below. Connected sessions are not
  // told of the change.
  config_.accounts = accounts;
  config_.managed_accounts_text = std::move(managed_text);
  portfolio_.set_accounts(std::move(accounts));
  changed();
}

void SimBroker::add_position(Position p) {
  std::lock_guard lock(mu_);
  p.contract = contracts_.complete(std::move(p.contract));
  // The report uses the position as the portfolio returns it, not the argument, which has been
  // moved from.
  report_position(portfolio_.set(std::move(p)));
  end_step();
  changed();
}

std::vector<Position> SimBroker::positions() const {
  std::lock_guard lock(mu_);
  return portfolio_.positions();
}

std::optional<Position> SimBroker::position(const std::string& symbol, const std::string& sec_type,
                                            const std::string& account) const {
  std::lock_guard lock(mu_);
  // Returns a copy of the first match. An empty account matches any, and two options on one symbol
  // are not told apart.
  for (const auto& p : portfolio_.positions())
    if (p.contract.symbol == symbol && p.contract.sec_type == sec_type && (account.empty() || p.account == account))
      return p;
  return std::nullopt;
}

void SimBroker::set_account_value(const std::string& account, const std::string& key, const std::string& value,
                                  const std::string& currency) {
  std::lock_guard lock(mu_);
  AccountValue v{key, value, currency};
  portfolio_.set_value(account, v);
  for (auto& c : connections_)
    if (!c->dead && c->account_updates == account) queue(*c, msg::update_account_value(v, account));
  // Sends from the calling thread, without waiting for the server thread's next turn.
  end_step();
  changed();
}

}  // namespace tarnwick::sim
