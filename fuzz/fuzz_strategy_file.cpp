// Arbitrary bytes as the strategy-state file: loading them, walking the document,
// looking up, cleaning up and removing what it holds must never crash, and every
// document that loads is written in a form that loads back to the same text.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "store/state_document.h"
#include "store/strategy_persistence.h"

namespace {

namespace fs = std::filesystem;
using namespace tarnwick::store;

// A directory of this process's own, in memory where the system has one, since the
// store flushes every save to disk. Made anew for every input and removed after it.
class WorkDir {
 public:
  WorkDir() {
    const fs::path base = fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    dir_ = base / ("fuzz_strategy_file." + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  WorkDir(const WorkDir&) = delete;
  WorkDir& operator=(const WorkDir&) = delete;
  ~WorkDir() {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::string file(const char* name) const { return (dir_ / name).string(); }

 private:
  fs::path dir_;
};

void check_round_trip(std::string_view bytes) {
  Json document;
  try {
    document = parse_document(bytes);
  } catch (const DocumentError&) {
    return;
  }
  const std::string text = document_text(document);
  if (document_text(parse_document(text)) != text) std::abort();
}

std::vector<PositionIdentity> positions_of(const PermIdMap& map) {
  std::vector<PositionIdentity> out;
  for (const auto& [perm_id, info] : map)
    out.push_back({info.symbol, info.option_type, info.strike_price, info.expiry});
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  check_round_trip(bytes);

  const WorkDir dir;
  const std::string path = dir.file("strategy_state.json");
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(size));

  std::ostringstream said;  // the store's console lines, shown when a check fails
  StrategyPersistence store(path, said);
  try {
    const PermIdMap map = store.get_strategies_by_perm_id();
    for (const auto& [perm_id, info] : map) {
      store.has_active_strategy(info.symbol, info.option_type, info.strike_price, info.expiry);
      store.get_strategy(info.symbol, info.option_type, info.strike_price, info.expiry);
    }
    const auto held = positions_of(map);
    if (!held.empty()) {
      store.cleanup_orphaned_strategies(held);
      if (store.cleanup_orphaned_strategies(held) != 0) std::abort();  // nothing left to remove
    }
    for (const auto& [perm_id, info] : map) {
      if (info.order_type == "entry")
        store.remove_entry_order(info.symbol, info.option_type, info.strike_price, info.expiry);
      else
        store.remove_exit_order(info.symbol, info.option_type, info.strike_price, info.expiry);
    }
    store.save_entry_order("AAPL", "C", 150.0, "20240119", 1, {{"position_size", "1"}});
  } catch (const std::invalid_argument&) {
    // A strike key that does not read as a number fails the walk, as it should.
    return 0;
  }
  // What the store wrote loads again, with the record just saved.
  StrategyPersistence reloaded(path, said);
  const auto saved = reloaded.get_strategy("AAPL", "C", 150.0, "20240119");
  if (!saved || !saved->entry || saved->entry->perm_id != 1) {
    std::fprintf(stderr, "the saved record did not load again; the store said:\n%s\n", said.str().c_str());
    std::abort();
  }
  return 0;
}
