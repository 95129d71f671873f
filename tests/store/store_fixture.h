// A temporary directory holding the strategy-state file, and a store on it whose
// console lines are captured.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "store/state_document.h"
#include "store/strategy_persistence.h"
#include "support/file_errors.h"
#include "support/temp_dir.h"

namespace tarnwick::store::testing {

inline std::string read_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_bytes(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

// The size on disk of a text the store wrote: Windows text files end their lines with
// "\r\n", so each "\n" takes two bytes there.
inline std::size_t size_on_disk(const std::string& text) {
#if defined(_WIN32)
  return text.size() + static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
#else
  return text.size();
#endif
}

using tarnwick::testing::kDirectoryInPlaceOfFile;
using tarnwick::testing::quoted_in_error;

// A document written compactly, in the file's layout.
inline std::string layout(const std::string& compact_json) {
  return document_text(Json::parse(compact_json));
}

inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

inline int count_lines_starting(const std::string& text, const std::string& prefix) {
  int n = 0;
  for (const auto& line : lines_of(text))
    if (line.rfind(prefix, 0) == 0) ++n;
  return n;
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tarnwick::testing::make_unique_dir(std::filesystem::temp_directory_path(), "store_test.");
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path dir() const { return dir_; }
  std::string path() const { return (dir_ / "strategy_state.json").string(); }
  // What the store wrote, its line ends read as "\n" on Windows too.
  std::string file() const { return tarnwick::testing::read_text_file(path()); }
  void write_file(const std::string& bytes) const { write_bytes(path(), bytes); }

  StrategyPersistence& open() {
    console_.str("");
    store_ = std::make_unique<StrategyPersistence>(path(), console_);
    return *store_;
  }
  // The console lines written since the last call.
  std::string take_console() {
    std::string out = console_.str();
    console_.str("");
    return out;
  }

  std::filesystem::path dir_;
  std::ostringstream console_;
  std::unique_ptr<StrategyPersistence> store_;
};

inline const ConfigMap kEntryConfig = {{"position_size", "1"},
                                       {"entry_trigger", "151.00"},
                                       {"entry_exec", "151.50"},
                                       {"sl_trigger", "149.00"},
                                       {"sl_exec", "148.50"}};
inline const ConfigMap kExitConfig = {
    {"sl_trigger", "149.00"}, {"sl_exec", "148.50"}, {"position_size", "1"}};

}  // namespace tarnwick::store::testing
