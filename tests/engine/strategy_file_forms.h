// The strategy file in the form an earlier program wrote it: each saved order its permanent id
// and its settings, nothing else (no order id, no shares), for live tests that restart on it.
#pragma once

#include <fstream>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

namespace tarnwick::engine::test {

inline void keep_perm_ids_and_settings(const std::string& file) {
  nlohmann::ordered_json doc;
  {
    std::ifstream in(file);
    in >> doc;
  }
  const std::set<std::string> settings = {"position_size", "entry_trigger", "entry_exec", "sl_trigger", "sl_exec"};
  for (auto& [symbol, rights] : doc.items())
    for (auto& [right, strikes] : rights.items())
      for (auto& [strike, expiries] : strikes.items())
        for (auto& [expiry, saved] : expiries.items())
          for (const char* leg : {"entry", "exit"}) {
            if (!saved.contains(leg)) continue;
            nlohmann::ordered_json order = {{"perm_id", saved[leg]["perm_id"]},
                                            {"config", nlohmann::ordered_json::object()}};
            for (auto& [name, value] : saved[leg]["config"].items())
              if (settings.contains(name)) order["config"][name] = value;
            saved[leg] = order;
          }
  std::ofstream(file, std::ios::trunc) << doc.dump(2);
}

}  // namespace tarnwick::engine::test
