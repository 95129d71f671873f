// When TARNWICK_TEST_RECORD names a file, this test binary does not run its tests:
// started by a test (spawned, or re-executed in place), it records what it was
// given and exits at once, before main. "<file>.fds" gets its open descriptors, one
// "fd target" line each, then "<file>" its command line, NUL-separated; it also
// writes "new start" to its standard output.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

#include "../app/child_process.h"

namespace {

bool record_and_exit() {
  const char* record = std::getenv("TARNWICK_TEST_RECORD");
  if (!record) return false;
  const std::string path = record;
  {
    const std::vector<int> open = tarnwick::testing::open_descriptors();
    std::ofstream fds(path + ".fds");
    for (const int fd : open) {
      std::error_code ec;
      const auto target = std::filesystem::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
      fds << fd << " " << target.string() << "\n";
    }
  }
  {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::ofstream(path + ".tmp", std::ios::binary) << std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::filesystem::rename(path + ".tmp", path);
  static const char kLine[] = "new start\n";
  (void)!::write(STDOUT_FILENO, kLine, sizeof kLine - 1);
  ::_exit(0);
}

[[maybe_unused]] const bool recorded = record_and_exit();

}  // namespace
