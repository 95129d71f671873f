// Reading what the recording mode of this test binary (helper_mode.cpp) wrote.
#pragma once

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace tarnwick::testing {

inline std::vector<std::string> split_nul(const std::string& text) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, '\0')) parts.push_back(part);
  return parts;
}

// The descriptors a recorded start had open, each with what it pointed at.
struct RecordedDescriptor {
  int fd;
  std::string target;
  bool operator==(const RecordedDescriptor&) const = default;
};

inline std::vector<RecordedDescriptor> recorded_descriptors(const std::filesystem::path& record) {
  std::vector<RecordedDescriptor> out;
  std::istringstream in(read_file(record.string() + ".fds"));
  for (std::string line; std::getline(in, line);) {
    const auto blank = line.find(' ');
    out.push_back({std::stoi(line.substr(0, blank)), line.substr(blank + 1)});
  }
  return out;
}

// Waits up to five seconds for a program started in the background to write `path`.
inline bool wait_for_file(const std::filesystem::path& path) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!std::filesystem::exists(path)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace tarnwick::testing
