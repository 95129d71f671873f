// Scenario files for the simulated broker: the accounts, positions, open orders, prices
// and faults to start with, and a timeline of actions (price moves, drops, restarts).
// The format is described in tests/sim/README.md.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/sim_broker.h"

namespace tarnwick::sim {

class ScenarioError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct TimelineStep {
  std::chrono::milliseconds at{0};  // from the start of the timeline
  std::string description;
  std::function<void(SimBroker&)> run;
};

struct Scenario {
  SimConfig config;
  std::vector<Position> positions;
  std::vector<SeedOrder> orders;
  std::vector<std::pair<std::string, AccountValue>> account_values;  // account, value
  std::map<std::string, Quote> prices;
  std::map<std::string, PricePath> paths;
  std::vector<std::string> rejected_symbols;
  Faults faults;
  std::vector<std::pair<ListEnd, Withhold>> withheld_ends;
  std::vector<TimelineStep> timeline;  // in time order
};

// Throws ScenarioError naming the offending member.
Scenario parse_scenario(const nlohmann::json& doc);
Scenario load_scenario_file(const std::string& path);

// Installs the scenario's starting state (not its config, which the broker is built with).
void apply_scenario(const Scenario& scenario, SimBroker& broker);

// Runs the timeline from now, logging each step; returns early when `stopped` says so.
void run_timeline(const Scenario& scenario, SimBroker& broker, const std::function<bool()>& stopped,
                  std::ostream& log);

}  // namespace tarnwick::sim
