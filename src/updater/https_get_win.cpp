// https_get on Windows, through the system's own HTTP client, WinHTTP (synchronous).
// The same contract as the libcurl side (https_get.cpp):
//   - the certificate and the host name are checked by WinHTTP against the Windows store
//     (its default; no SECURITY_FLAG_IGNORE_* is ever set), and so is revocation
//     (WINHTTP_ENABLE_SSL_REVOCATION);
//   - https only: any other scheme is refused before a request; redirects are followed
//     here, one request per hop, only to https and at most request.max_redirects times,
//     and a redirect without a Location is an error;
//   - one time limit over the whole exchange, redirects included: every WinHTTP wait of
//     every hop gets the time that is left (WinHttpSetTimeouts, and the whole-headers
//     limit), and the deadline is checked before each step and each read;
//   - the body cap, against Content-Length and while reading;
//   - the same outcomes and error texts for what callers show.
// Where WinHTTP cannot do exactly what libcurl does:
//   - WinHttpSendRequest resolves, connects and shakes hands in one call, and each of its
//     waits gets the remaining time on its own, so a peer that is slow at every one of
//     them can stretch that single call (of one hop) past the limit; the headers (one
//     whole-headers limit) and the body reads (one wait each, for what is left) cannot;
//   - a stop request is seen between steps and reads, not inside a blocked WinHTTP call:
//     a blocked call ends at the latest when its share of the time limit runs out;
//   - a CA file cannot be given to WinHTTP without turning its own check off, so a
//     request naming one is refused (only the tests name one, on the libcurl side);
//   - the proxy is WinHTTP's own setting (netsh winhttp), not the https_proxy variable.
#include "updater/https_get.h"

#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <climits>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "platform/win_text.h"
#include "updater/https_rules.h"
#include "updater/redirect_rules.h"

namespace tarnwick::updater {
namespace {

using Clock = std::chrono::steady_clock;
using Outcome = HttpsResponse::Outcome;
using platform::win::narrow;
using platform::win::widen;

struct InternetHandleCloser {
  void operator()(HINTERNET handle) const { WinHttpCloseHandle(handle); }
};
// A session, connection or request handle, closed when it goes.
using InternetHandle = std::unique_ptr<void, InternetHandleCloser>;

// Ends the exchange with what goes into the response.
struct Failure {
  Outcome outcome;
  std::string text;
};

[[noreturn]] void fail(std::string text, Outcome outcome = Outcome::failed) { throw Failure{outcome, std::move(text)}; }

struct Target {
  std::string host;
  std::wstring wide_host;
  INTERNET_PORT port = 0;
  std::wstring path;  // with the query, without a fragment
};

Target target_of(const std::string& url);

detail::HopAddress hop_of(const Target& target) { return {target.host, target.port, narrow(target.path)}; }

class Exchange {
 public:
  Exchange(const HttpsRequest& request, std::stop_token stop)
      : request_(request), stop_(std::move(stop)), start_(Clock::now()), deadline_(start_ + request.timeout) {}

  // Follows the redirects itself (WinHTTP's own following gives each hop the whole time
  // again), so that every hop's waits get only what is left of the one time limit.
  std::string run(Target target, long& status) {
    const InternetHandle session(WinHttpOpen(widen(request_.user_agent).c_str(), WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                                             WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0));
    if (!session) fail_call("WinHttpOpen", target);
    set_option(session.get(), WINHTTP_OPTION_REDIRECT_POLICY, WINHTTP_OPTION_REDIRECT_POLICY_NEVER, target);
    const long max_redirects = std::max(request_.max_redirects, 0L);
    for (long redirects = 0;; ++redirects) {
      const InternetHandle connection(WinHttpConnect(session.get(), target.wide_host.c_str(), target.port, 0));
      if (!connection) fail_call("WinHttpConnect", target);
      const InternetHandle handle(WinHttpOpenRequest(connection.get(), L"GET", target.path.c_str(), nullptr,
                                                     WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES,
                                                     WINHTTP_FLAG_SECURE));
      if (!handle) fail_call("WinHttpOpenRequest", target);
      HINTERNET request = handle.get();
      // No credentials of the user's sent anywhere, no cookies kept: as libcurl does by default.
      set_option(request, WINHTTP_OPTION_AUTOLOGON_POLICY, WINHTTP_AUTOLOGON_SECURITY_LEVEL_HIGH, target);
      set_option(request, WINHTTP_OPTION_DISABLE_FEATURE, WINHTTP_DISABLE_COOKIES, target);
      // A revoked certificate is refused, as is one whose revocation cannot be checked.
      set_option(request, WINHTTP_OPTION_ENABLE_FEATURE, WINHTTP_ENABLE_SSL_REVOCATION, target);

      step(request, target);
      if (!WinHttpSendRequest(request, L"Accept: application/json", static_cast<DWORD>(-1L), WINHTTP_NO_REQUEST_DATA,
                              0, 0, 0))
        fail_call("WinHttpSendRequest", target);
      step(request, target);
      if (!WinHttpReceiveResponse(request, nullptr)) fail_call("WinHttpReceiveResponse", target);

      DWORD code = 0;
      DWORD size = sizeof code;
      if (!WinHttpQueryHeaders(request, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                               WINHTTP_HEADER_NAME_BY_INDEX, &code, &size, WINHTTP_NO_HEADER_INDEX))
        fail_call("WinHttpQueryHeaders", target);
      status = static_cast<long>(code);
      if (detail::is_redirect(status)) {
        const std::optional<std::wstring> location = header(request, WINHTTP_QUERY_LOCATION);
        const detail::RedirectStep next =
            detail::next_step(status, location ? std::optional(narrow(*location)) : std::nullopt, request_.url,
                              hop_of(target), redirects, max_redirects);
        if (next.kind == detail::RedirectStep::Kind::error) fail(next.error);
        target = target_of(next.next);
        continue;
      }
      if (const std::optional<std::wstring> length = header(request, WINHTTP_QUERY_CONTENT_LENGTH)) {
        const std::string digits = narrow(*length);
        unsigned long long announced = 0;
        const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), announced);
        if (error == std::errc::result_out_of_range || (error == std::errc{} && announced > request_.max_body_bytes))
          fail(detail::too_large_text(request_.max_body_bytes));
      }
      return read_body(request, target);
    }
  }

  std::string timed_out_text() const {
    const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_).count();
    return "Operation timed out after " + std::to_string(elapsed) + " milliseconds with " +
           std::to_string(received_) + " bytes received";
  }

 private:
  std::string read_body(HINTERNET request, const Target& target) {
    std::string body;
    char buffer[16384];
    for (;;) {
      step(request, target);
      // Waits (for the time that is left) until some of the body is there; the read
      // then takes only that much and never waits itself.
      DWORD available = 0;
      if (!WinHttpQueryDataAvailable(request, &available)) fail_call("WinHttpQueryDataAvailable", target);
      if (available == 0) return body;
      DWORD got = 0;
      if (!WinHttpReadData(request, buffer, std::min<DWORD>(available, sizeof buffer), &got))
        fail_call("WinHttpReadData", target);
      if (got == 0) return body;
      received_ += got;
      if (body.size() + got > request_.max_body_bytes) fail(detail::too_large_text(request_.max_body_bytes));
      body.append(buffer, got);
    }
  }

  // Before each step: a stop request ends the exchange, so does the deadline; the step's
  // waits get the time that is left.
  void step(HINTERNET request, const Target& target) {
    if (stop_.stop_requested()) fail(detail::stopped_text(), Outcome::stopped);
    const std::optional<int> left = detail::wait_left_ms(deadline_, Clock::now());
    if (!left) fail(timed_out_text(), Outcome::timed_out);
    const int ms = *left;
    if (!WinHttpSetTimeouts(request, ms, ms, ms, ms)) fail_call("WinHttpSetTimeouts", target);
    set_option(request, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, static_cast<DWORD>(ms), target);
  }

  static std::optional<std::wstring> header(HINTERNET request, DWORD which) {
    DWORD bytes = 0;
    if (WinHttpQueryHeaders(request, which, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &bytes,
                            WINHTTP_NO_HEADER_INDEX) ||
        GetLastError() != ERROR_INSUFFICIENT_BUFFER || bytes == 0)
      return std::nullopt;  // not there (ERROR_WINHTTP_HEADER_NOT_FOUND) or empty
    std::wstring value(bytes / sizeof(wchar_t) + 1, L'\0');
    bytes = static_cast<DWORD>(value.size() * sizeof(wchar_t));
    if (!WinHttpQueryHeaders(request, which, WINHTTP_HEADER_NAME_BY_INDEX, value.data(), &bytes,
                             WINHTTP_NO_HEADER_INDEX))
      return std::nullopt;
    value.resize(bytes / sizeof(wchar_t));
    return value;
  }

  void set_option(HINTERNET handle, DWORD option, DWORD value, const Target& target) {
    if (!WinHttpSetOption(handle, option, &value, sizeof value))
      fail_call(("WinHttpSetOption(" + std::to_string(option) + ")").c_str(), target);
  }

  // A failed WinHTTP call, said as the libcurl side says the same failure.
  [[noreturn]] void fail_call(const char* call, const Target& target) {
    const DWORD code = GetLastError();
    const std::string where = target.host + " port " + std::to_string(target.port);
    const std::string number = " (WinHTTP error " + std::to_string(code) + ")";
    switch (code) {
      case ERROR_WINHTTP_TIMEOUT:
        fail(timed_out_text(), Outcome::timed_out);
      case ERROR_WINHTTP_NAME_NOT_RESOLVED:
        fail("Could not resolve host: " + target.host);
      case ERROR_WINHTTP_CANNOT_CONNECT:
        fail("Failed to connect to " + where + ": Couldn't connect to server");
      case ERROR_WINHTTP_CONNECTION_ERROR:
        fail("Failure when receiving data from the peer" + number);
      case ERROR_WINHTTP_SECURE_INVALID_CA:
        fail("SSL certificate problem: the certificate chain was issued by an authority that is not trusted" +
             number);
      case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
        fail("SSL certificate problem: the certificate's name does not match " + target.host + number);
      case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
        fail("SSL certificate problem: the certificate has expired or is not yet valid" + number);
      case ERROR_WINHTTP_SECURE_CERT_REVOKED:
        fail("SSL certificate problem: the certificate has been revoked" + number);
      case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
        fail("SSL certificate problem: the certificate's revocation could not be checked" + number);
      case ERROR_WINHTTP_SECURE_INVALID_CERT:
        fail("SSL certificate problem: the certificate is invalid" + number);
      case ERROR_WINHTTP_SECURE_FAILURE:
        fail("SSL certificate problem: the server's certificate was not accepted" + number);
      case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
        fail("SSL connect error with " + where + number);
      case ERROR_WINHTTP_REDIRECT_FAILED:
        fail("Maximum (" + std::to_string(request_.max_redirects) +
             ") redirects followed, or a redirect away from https" + number);
      default:
        fail(std::string(call) + " failed" + number);
    }
  }

  const HttpsRequest& request_;
  std::stop_token stop_;
  Clock::time_point start_;
  Clock::time_point deadline_;
  std::size_t received_ = 0;
};

// The parts of an https address, or a Failure for anything else.
Target target_of(const std::string& url) {
  const std::wstring wide = widen(url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  parts.dwSchemeLength = parts.dwHostNameLength = parts.dwUrlPathLength = parts.dwExtraInfoLength =
      static_cast<DWORD>(-1);
  const bool cracked = !wide.empty() && WinHttpCrackUrl(wide.c_str(), static_cast<DWORD>(wide.size()), 0, &parts);
  if (!cracked) {
    if (!url.empty() && GetLastError() == ERROR_WINHTTP_UNRECOGNIZED_SCHEME && !detail::scheme_of(url).empty())
      fail("Protocol \"" + detail::scheme_of(url) + "\" not supported");
    fail("URL using bad/illegal format or missing URL");
  }
  Target target;
  target.wide_host.assign(parts.lpszHostName, parts.dwHostNameLength);
  target.host = narrow(target.wide_host);
  if (detail::is_reserved_invalid(target.host)) fail(detail::reserved_host_text(target.host));
  if (parts.nScheme != INTERNET_SCHEME_HTTPS)
    fail("Protocol \"" + narrow(std::wstring_view(parts.lpszScheme, parts.dwSchemeLength)) + "\" not supported");
  if (target.host.empty()) fail("URL using bad/illegal format or missing URL");
  target.port = parts.nPort;
  target.path.assign(parts.lpszUrlPath, parts.dwUrlPathLength);
  std::wstring extra(parts.lpszExtraInfo ? parts.lpszExtraInfo : L"", parts.dwExtraInfoLength);
  if (const auto fragment = extra.find(L'#'); fragment != std::wstring::npos) extra.resize(fragment);
  target.path += extra;
  if (target.path.empty() || target.path.front() != L'/') target.path.insert(0, 1, L'/');
  return target;
}

}  // namespace

void initialize_network() {}  // WinHTTP needs no start-up of its own

HttpsResponse https_get(const HttpsRequest& request, std::stop_token stop) {
  HttpsResponse response;
  try {
    const Target target = target_of(request.url);
    if (!request.ca_file.empty())
      fail("a CA file cannot be used with WinHTTP, which checks certificates against the Windows store only");
    Exchange exchange(request, std::move(stop));
    std::string body = exchange.run(target, response.status);
    if (response.status >= 400) {
      response.error = detail::status_text(response.status, request.url);
      return response;
    }
    response.outcome = Outcome::ok;
    response.body = std::move(body);
  } catch (const Failure& failure) {
    response.outcome = failure.outcome;
    response.error = failure.text;
  }
  return response;
}

}  // namespace tarnwick::updater
