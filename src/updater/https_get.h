// One HTTPS GET: the server's certificate and host name verified, https only (redirects
// too), the whole exchange bounded by one time limit and the body by a size cap.
// Two sides, picked in src/updater/CMakeLists.txt: libcurl (https_get.cpp) and, on
// Windows, the system's WinHTTP (https_get_win.cpp).
#pragma once

#include <chrono>
#include <cstddef>
#include <stop_token>
#include <string>

namespace tarnwick::updater {

// Initialises libcurl for the process (WinHTTP needs nothing); the first call does it,
// later calls nothing. Call it at start-up, before any thread makes a request.
void initialize_network();

struct HttpsRequest {
  std::string url;
  std::string user_agent;
  std::string ca_file;  // empty: the system's certificate store
  std::chrono::milliseconds timeout{10000};  // connecting and the whole exchange
  std::size_t max_body_bytes = 1 << 20;
  long max_redirects = 10;
};

struct HttpsResponse {
  enum class Outcome {
    ok,         // a status below 400 and the whole body
    timed_out,  // no complete answer within the time limit
    failed,     // any other failure of the request, or a status from 400 up
    stopped,    // the caller's stop request ended it
  };
  Outcome outcome = Outcome::failed;
  long status = 0;
  std::string body;
  std::string error;  // what went wrong, for every outcome but ok
};

// Makes the request; a stop requested through `stop` ends it within a moment.
HttpsResponse https_get(const HttpsRequest& request, std::stop_token stop = {});

}  // namespace tarnwick::updater
