// The simulated accounts: their positions, which fills move, and their account values.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "sim/model.h"

namespace tarnwick::sim {

struct AccountValue {
  std::string key;
  std::string value;
  std::string currency;
};

// Fills in what the broker always reports about a contract (conId, local symbol,
// trading class, exchange) and remembers the conId it gave each instrument.
class ContractDirectory {
 public:
  Contract complete(Contract c);

 private:
  std::vector<Contract> known_;
  int next_con_id_ = 265598;
};

// Of a fill of the program's own order, how many shares were within the size the program gave
// the order, and how many beyond it (the user enlarged the order in the platform).
struct ProgramPart {
  double within = 0;
  double beyond = 0;
  std::optional<HedgeOf> hedge;  // the hedge the order belongs to, where the test names them
};

class Portfolio {
 public:
  explicit Portfolio(std::vector<std::string> accounts);

  const std::vector<std::string>& accounts() const { return accounts_; }
  void set_accounts(std::vector<std::string> accounts) { accounts_ = std::move(accounts); }
  bool has_account(const std::string& account) const;
  // The account an order or request names, or the first account when it names none.
  std::string resolve(const std::string& account) const;

  // Stores `p` in place of the position of the same account and instrument; a
  // quantity of 0 removes it. Returns the position as stored (quantity 0 when removed).
  Position set(Position p);

  struct FillResult {
    Position position;                // after the fill; quantity 0 when it closed
    std::optional<double> realized;   // set when the fill reduced or closed the position
  };
  // `program` moves ProgramStock: the shares within the program's size, and those beyond it
  // where they go the hedge's way in (a call's enlarged entry buys shares its strategy then
  // hedges); beyond it the other way (an enlarged stop-loss) they are the user's doing.
  FillResult apply_fill(const std::string& account, const Contract& contract, bool buy, double shares,
                        double price, ProgramPart program = {});
  // Every symbol's ProgramStock (per hedge where named): each stock the program's fills moved.
  std::vector<ProgramStock> program_stock() const;
  // Shares of the user's that the program takes as a hedge's own (a Start or Resume over shares
  // the account holds): counted as the program's from now on, signed.
  void count_as_programs(const std::string& account, const std::string& symbol, const std::string& hedge,
                         double shares);

  const std::vector<Position>& positions() const { return positions_; }
  std::vector<Position> positions_of(const std::string& account) const;
  const Position* find(const std::string& account, const Contract& contract) const;

  void set_value(const std::string& account, AccountValue v);
  // The values the account reports, AccountCode first, then in the order first set.
  std::vector<AccountValue> values_of(const std::string& account) const;

 private:
  std::vector<std::string> accounts_;
  std::vector<Position> positions_;
  std::map<std::string, std::vector<AccountValue>> values_;
  // By account, symbol and hedge.
  std::map<std::tuple<std::string, std::string, std::string>, ProgramStock> program_stock_;
  std::map<std::pair<std::string, std::string>, std::pair<bool, bool>> option_rights_;  // calls, puts
};

// Market price (per share), market value and unrealized P&L of a position; `last` is
// the symbol's last price for a stock (0 when unknown).
struct Valuation {
  double market_price = 0;
  double market_value = 0;
  double unrealized_pnl = 0;
};
Valuation value_position(const Position& p, double last);

}  // namespace tarnwick::sim
