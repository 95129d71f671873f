/*
 * Runs a blocking GET through a libcurl easy handle and reports nearly every failure as a value in
 * the response. https_get initialises the library, turns reserved hosts away, sets the options and
 * performs the transfer on the calling thread. Meanwhile libcurl calls on_body and on_progress,
 * which share one Transfer on https_get's stack: the first fills the body or marks it too large,
 * the second passes on a stop request. The result code and that mark then decide the outcome and
 * error text.
 */
#include "updater/https_get.h"

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <stdexcept>

#include "updater/https_rules.h"

namespace tarnwick::updater {
namespace {

using detail::is_reserved_invalid;
using detail::too_large_text;

struct CurlEasyDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct CurlListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

struct Transfer {
  std::string body;
  std::size_t max_body = 0;
  bool too_large = false;
  std::stop_token stop;
};

// Refuses the whole chunk that would pass the cap, while a body of exactly max_body bytes is
// accepted. With a cap of 1048576 and 1040000 bytes held, a chunk of 16384 would make 1056384, so
// it ends the transfer. This also catches a body whose size was not announced.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& transfer = *static_cast<Transfer*>(user);
  const std::size_t bytes = size * count;
  if (transfer.body.size() + bytes > transfer.max_body) {
    transfer.too_large = true;
    return 0;  // ends the transfer with CURLE_WRITE_ERROR
  }
  transfer.body.append(data, bytes);
  return bytes;
}

// A non-zero return makes libcurl give up with CURLE_ABORTED_BY_CALLBACK. It is called only
// because CURLOPT_NOPROGRESS is set to 0.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->stop.stop_requested() ? 1 : 0;
}

// curl_easy_setopt is variadic and converts nothing, so the argument must already have the
// option's exact type: hence 1L and the casts to long and curl_off_t.
void set(CURL* handle, CURLoption option, auto value) {
  const CURLcode code = curl_easy_setopt(handle, option, value);
  if (code != CURLE_OK) throw std::runtime_error(curl_easy_strerror(code));
}

// The host of an address, or empty when it has none.
std::string host_of(const std::string& url) {
  CURLU* parsed = curl_url();
  if (!parsed) return {};
  std::string host;
  char* part = nullptr;
  // With no flags an address lacking a scheme does not parse, so it gives an empty host.
  if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(parsed, CURLUPART_HOST, &part, 0) == CURLUE_OK && part) {
    host = part;
    curl_free(part);
  }
  curl_url_cleanup(parsed);
  return host;
}

}  // namespace

void initialize_network() {
  static std::once_flag once;
  // If the initialisation throws, the flag stays unset and the next call tries again.
  std::call_once(once, [] {
    const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
    if (code != CURLE_OK) throw std::runtime_error(curl_easy_strerror(code));
  });
}

HttpsResponse https_get(const HttpsRequest& request, std::stop_token stop) {
  initialize_network();
  HttpsResponse response;
  if (const std::string host = host_of(request.url); is_reserved_invalid(host)) {
    response.error = detail::reserved_host_text(host);
    return response;
  }
  const std::unique_ptr<CURL, CurlEasyDeleter> handle(curl_easy_init());
  if (!handle) {
    response.error = "could not create an HTTP request";
    return response;
  }
  CURL* curl = handle.get();
  Transfer transfer{.body = {}, .max_body = request.max_body_bytes, .too_large = false, .stop = stop};
  char error_buffer[CURL_ERROR_SIZE] = {};
  std::unique_ptr<curl_slist, CurlListDeleter> headers(curl_slist_append(nullptr, "Accept: application/json"));
  try {
    set(curl, CURLOPT_ERRORBUFFER, error_buffer);
    set(curl, CURLOPT_URL, request.url.c_str());
    set(curl, CURLOPT_PROTOCOLS_STR, "https");
    set(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    set(curl, CURLOPT_FOLLOWLOCATION, 1L);
    set(curl, CURLOPT_MAXREDIRS, request.max_redirects);
    set(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    set(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!request.ca_file.empty()) set(curl, CURLOPT_CAINFO, request.ca_file.c_str());
    set(curl, CURLOPT_USERAGENT, request.user_agent.c_str());
    set(curl, CURLOPT_HTTPHEADER, headers.get());
    set(curl, CURLOPT_NOSIGNAL, 1L);
    set(curl, CURLOPT_NOPROXY, "127.0.0.1,localhost");
    set(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.timeout.count()));
    set(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    set(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_body_bytes));
    set(curl, CURLOPT_WRITEFUNCTION, on_body);
    set(curl, CURLOPT_WRITEDATA, &transfer);
    set(curl, CURLOPT_NOPROGRESS, 0L);
    set(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
    set(curl, CURLOPT_XFERINFODATA, &transfer);
  } catch (const std::exception& e) {
    response.error = e.what();
    return response;
  }

  const CURLcode code = curl_easy_perform(curl);
  // Read even after a failure, so a body cut off after a 200 leaves status 200 with outcome
  // failed; success shows in the outcome, not the status.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
  if (code == CURLE_OK) {
    // libcurl counts a 404 as a completed transfer, so error statuses are sorted out here and
    // their body is dropped.
    if (response.status >= 400) {
      response.error = detail::status_text(response.status, request.url);
      return response;
    }
    response.outcome = HttpsResponse::Outcome::ok;
    response.body = std::move(transfer.body);
    return response;
  }
  if (code == CURLE_ABORTED_BY_CALLBACK && stop.stop_requested()) {
    response.outcome = HttpsResponse::Outcome::stopped;
    response.error = detail::stopped_text();
    return response;
  }
  if (code == CURLE_OPERATION_TIMEDOUT) response.outcome = HttpsResponse::Outcome::timed_out;
  // The outcome stays failed here; the flag is needed because on_body's refusal reaches this point
  // only as a general write error.
  if (transfer.too_large || code == CURLE_FILESIZE_EXCEEDED) {
    response.error = too_large_text(request.max_body_bytes);
  } else {
    response.error = error_buffer[0] != '\0' ? std::string(error_buffer) : curl_easy_strerror(code);
  }
  return response;
}

}  // namespace tarnwick::updater
