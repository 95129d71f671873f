/*
 * Completes contracts, keeps positions and account values, and turns fills into average cost,
 * realized profit and the program's own share count. A fill starts from a copy of the position
 * found, computes the new one and stores it through set, which also remembers the option rights
 * held per account and symbol. Those rights decide how later stock fills without a named hedge are
 * counted, so options have to be entered before such fills. set, apply_fill and count_as_programs
 * replace an empty account name with the first account; the lookups compare the name as given.
 */
#include "sim/portfolio.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace tarnwick::sim {

Contract ContractDirectory::complete(Contract c) {
  if (c.exchange.empty()) c.exchange = "SMART";
  if (c.currency.empty()) c.currency = "USD";
  if (c.is_option()) {
    if (c.multiplier.empty()) c.multiplier = "100";
    if (c.trading_class.empty()) c.trading_class = c.symbol;
    if (c.local_symbol.empty()) {
      // OCC-style symbol: root padded to six, yymmdd, right, strike x 1000 in 8 digits.
      std::string date = c.last_trade_date.size() == 8 ? c.last_trade_date.substr(2) : c.last_trade_date;
      char strike[16];
      // Rounding, not truncating, keeps a product just under a whole number from losing one. A
      // strike of 150 becomes 00150000.
      std::snprintf(strike, sizeof strike, "%08lld", static_cast<long long>(std::llround(c.strike * 1000)));
      std::string root = c.symbol;
      // Pads AAPL with two spaces; the maximum keeps a root longer than six characters from being
      // cut.
      root.resize(std::max<size_t>(6, root.size()), ' ');
      c.local_symbol = root + date + c.right + strike;
    }
  } else {
    if (c.local_symbol.empty()) c.local_symbol = c.symbol;
    if (c.trading_class.empty() && c.sec_type == "STK") c.trading_class = "NMS";
  }
  // Runs after the defaults are filled in, so a short and a full description of one instrument can
  // share an id. A contract that brings its own id keeps it and is not recorded.
  if (c.con_id == 0) {
    for (const auto& k : known_)
      if (k.same_instrument(c)) c.con_id = k.con_id;
    if (c.con_id == 0) {
      c.con_id = next_con_id_++;
      known_.push_back(c);
    }
  }
  return c;
}

Portfolio::Portfolio(std::vector<std::string> accounts) : accounts_(std::move(accounts)) {}

bool Portfolio::has_account(const std::string& account) const {
  return std::find(accounts_.begin(), accounts_.end(), account) != accounts_.end();
}

std::string Portfolio::resolve(const std::string& account) const {
  if (!account.empty() || accounts_.empty()) return account;
  return accounts_.front();
}

// Replaces the whole stored record, and quantity 0 erases it. The return value still describes the
// closed position.
Position Portfolio::set(Position p) {
  p.account = resolve(p.account);
  if (p.contract.is_option() && p.quantity != 0) {
    // Rights are only ever added, so they outlast the option position that set them.
    auto& [calls, puts] = option_rights_[{p.account, p.contract.symbol}];
    calls = calls || p.contract.right == "C";
    puts = puts || p.contract.right == "P";
  }
  auto it = std::find_if(positions_.begin(), positions_.end(), [&](const Position& q) {
    return q.account == p.account && q.contract.same_instrument(p.contract);
  });
  if (p.quantity == 0) {
    if (it != positions_.end()) positions_.erase(it);
  } else if (it != positions_.end()) {
    *it = p;
  } else {
    positions_.push_back(p);
  }
  return p;
}

Portfolio::FillResult Portfolio::apply_fill(const std::string& account, const Contract& contract, bool buy,
                                            double shares, double price, ProgramPart program) {
  Position p;
  if (const Position* existing = find(resolve(account), contract)) {
    p = *existing;
  } else {
    p.account = resolve(account);
    p.contract = contract;
  }
  FillResult result;
  double delta = buy ? shares : -shares;
  double cost = price * contract.unit_multiplier();  // per contract, as avgCost is kept
  // Opening or adding on the same side averages the cost; the opposite side realizes profit and
  // leaves the average alone.
  if (p.quantity == 0 || (p.quantity > 0) == (delta > 0)) {
    p.avg_cost = (std::fabs(p.quantity) * p.avg_cost + shares * cost) / (std::fabs(p.quantity) + shares);
    p.quantity += delta;
  } else {
    double closed = std::min(std::fabs(p.quantity), shares);
    // The sign makes a short profit from a lower price: 100 short at 150 and bought at 140 gives
    // 100 x (140 - 150) x -1 = 1000.
    double realized = closed * (cost - p.avg_cost) * (p.quantity > 0 ? 1 : -1);
    p.realized_pnl += realized;
    result.realized = realized;
    bool flips = shares > std::fabs(p.quantity);
    p.quantity += delta;
    // Selling 150 from a long 100 closes 100 and opens a short of 50, whose cost is this fill's.
    if (flips) p.avg_cost = cost;
  }
  // Snaps a floating-point remainder to zero so that set erases the position.
  if (std::fabs(p.quantity) < 1e-9) p.quantity = 0;
  result.position = set(p);
  if (program.within + program.beyond > 0 && !contract.is_option()) {
    const std::string hedge = program.hedge ? program.hedge->name : std::string();
    ProgramStock& mine = program_stock_[{p.account, contract.symbol, hedge}];
    mine.account = p.account;
    mine.symbol = contract.symbol;
    mine.hedge = hedge;
    bool hedge_way_in = true;
    if (program.hedge) {
      mine.buys_first = program.hedge->buys_first;
      hedge_way_in = buy == program.hedge->buys_first;
    } else {
      const auto rights = option_rights_.find({p.account, contract.symbol});
      const bool calls = rights != option_rights_.end() && rights->second.first;
      const bool puts = rights != option_rights_.end() && rights->second.second;
      // With both rights or neither, the way in is unknown and the extra shares count in both
      // directions.
      hedge_way_in = (calls && !puts) ? buy : (puts && !calls) ? !buy : true;
    }
    // With 100 within and 200 beyond, the way in counts 300 and the way out 100.
    const double counted = program.within + (hedge_way_in ? program.beyond : 0);
    mine.now = without_noise(mine.now + (buy ? counted : -counted));
    // The extremes are kept, so a wrong turn stays visible after it is reversed.
    mine.lowest = std::min(mine.lowest, mine.now);
    mine.highest = std::max(mine.highest, mine.now);
  }
  return result;
}

// Moves the program's count without a fill; positions and cost stay as they are.
void Portfolio::count_as_programs(const std::string& account, const std::string& symbol, const std::string& hedge,
                                  double shares) {
  ProgramStock& mine = program_stock_[{resolve(account), symbol, hedge}];
  mine.account = resolve(account);
  mine.symbol = symbol;
  mine.hedge = hedge;
  mine.now = without_noise(mine.now + shares);
  mine.lowest = std::min(mine.lowest, mine.now);
  mine.highest = std::max(mine.highest, mine.now);
}

std::vector<ProgramStock> Portfolio::program_stock() const {
  std::vector<ProgramStock> out;
  for (const auto& [key, stock] : program_stock_) {
    ProgramStock s = stock;
    // Rights are looked up at reading time, so an option added after the fills still shows.
    if (auto it = option_rights_.find({std::get<0>(key), std::get<1>(key)}); it != option_rights_.end()) {
      s.calls = it->second.first;
      s.puts = it->second.second;
    }
    out.push_back(s);
  }
  return out;
}

std::vector<Position> Portfolio::positions_of(const std::string& account) const {
  std::vector<Position> out;
  for (const auto& p : positions_)
    if (p.account == account) out.push_back(p);
  return out;
}

// The pointer refers into the vector, so it must not be used after set has added or erased a
// position.
const Position* Portfolio::find(const std::string& account, const Contract& contract) const {
  for (const auto& p : positions_)
    if (p.account == account && p.contract.same_instrument(contract)) return &p;
  return nullptr;
}

// Key and currency together identify a value, so one key can be held in several currencies.
void Portfolio::set_value(const std::string& account, AccountValue v) {
  auto& values = values_[account];
  for (auto& existing : values) {
    if (existing.key == v.key && existing.currency == v.currency) {
      existing = std::move(v);
      return;
    }
  }
  values.push_back(std::move(v));
}

std::vector<AccountValue> Portfolio::values_of(const std::string& account) const {
  // The account code is made here and a stored one is skipped below, so it appears once, and
  // first.
  std::vector<AccountValue> out{{"AccountCode", account, ""}};
  auto it = values_.find(account);
  if (it != values_.end())
    for (const auto& v : it->second)
      if (v.key != "AccountCode") out.push_back(v);
  return out;
}

Valuation value_position(const Position& p, double last) {
  Valuation v;
  v.market_price = p.market_price ? *p.market_price : (p.contract.is_option() ? 0 : last);
  v.market_value = p.quantity * v.market_price * p.contract.unit_multiplier();
  // Without a price the profit is 0, not the loss of the whole cost. 100 shares at 140 with a
  // price of 150 give 15000 - 14000 = 1000.
  v.unrealized_pnl = v.market_price > 0 ? v.market_value - p.quantity * p.avg_cost : 0;
  return v;
}

}  // namespace tarnwick::sim
