// tarnwick_xclose TITLE [TIMEOUT_MS]: sends the window manager's close request to the
// window with that title on $DISPLAY (for running the program by hand under Xvfb).
#include <cstdio>
#include <cstdlib>

#include "support/x11_close.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s TITLE [TIMEOUT_MS]\n", argv[0]);
    return 2;
  }
  const long timeout = argc > 2 ? std::strtol(argv[2], nullptr, 10) : 10000;
  if (!tarnwick::testing::send_close_request(argv[1], std::chrono::milliseconds(timeout))) {
    std::fprintf(stderr, "no window titled \"%s\"\n", argv[1]);
    return 1;
  }
  return 0;
}
