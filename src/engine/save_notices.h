// What the trader is told of the strategy file's saves. An order's record is called saved only
// once the file holds it: the line waits for its save's outcome. A save that fails is named in
// the status bar, and in the order log of each strategy whose record it carried; the document
// keeps the record, so the next save (at the next change) writes it, and the status bar and
// those order logs are told when a save gets through again.
//
// Not thread-safe: every caller holds the engine's lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/order_ref.h"
#include "engine/records.h"
#include "store/state_file_writer.h"

namespace tarnwick::engine {

class SaveNotices {
 public:
  struct Line {
    PositionKey key;
    std::string text;
  };
  struct Told {
    std::vector<Line> lines;            // for the positions' order logs, in order
    std::optional<std::string> status;  // for the status bar
  };

  // Save `number` (not reported yet) carries the record of the position's order.
  void expect(std::uint64_t number, const PositionKey& key, OrderLeg leg, long long perm_id);
  // Whether the latest save reported failed, so that the file lags the document.
  bool behind() const { return behind_; }
  // Whether the file is known to hold the record of the position's order as last saved: no
  // save of it is still to be reported, and the latest save reported got through.
  bool known_saved(const PositionKey& key, OrderLeg leg, long long perm_id) const;
  // What the outcome of a save tells; outcomes come in the order of their saves.
  Told settle(const store::WriteOutcome& outcome);

 private:
  struct Awaited {
    std::uint64_t number;
    PositionKey key;
    OrderLeg leg;
    long long perm_id;
  };
  std::vector<Awaited> awaited_;       // in the order of their saves
  std::vector<PositionKey> unsaved_;   // positions told of a failed save, each once
  bool behind_ = false;
};

// "Entry order PermId 1234 saved", "Exit order ...".
std::string order_saved_line(OrderLeg leg, long long perm_id);

}  // namespace tarnwick::engine
