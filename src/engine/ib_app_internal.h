// Helpers shared by the engine's source files; not part of its interface.
#pragma once

#include <exception>
#include <string>
#include <string_view>

#include "base/text_format.h"
#include "engine/ib_app.h"

namespace tarnwick::engine {

// The code the client reports a request with that it could not write to the connection.
inline constexpr int kSendFailedCode = broker::client_error::SOCKET_EXCEPTION;

// The local wall-clock time as HH:MM:SS.
std::string local_clock_text();

// "$" and the value with two decimals, as the console and order-log lines write money.
inline std::string dollars(double v) { return "$" + text::fixed(v, 2); }

// An optional text as the console writes it: the text, or None.
inline std::string text_or_none(const std::optional<std::string>& s) { return s ? *s : "None"; }

// Removes a position's saved entry record; a stop-loss record left beside it first takes the
// entry settings it lacks, so that the file keeps the strategy's five settings.
void remove_entry_record_keeping_settings(store::StrategyPersistence& persistence,
                                          const std::string& symbol, const std::string& right,
                                          double strike_price, const std::string& expiry);

template <typename Body>
void IBApp::callback(const char* name, Body&& body) {
  try {
    // The ticks delivered before this callback take effect before it.
    prices_.apply_pending_ticks();
    body();
  } catch (const std::exception& e) {
    say(std::string("❌ ERROR in ") + name + " callback: " + e.what());
    throw;
  } catch (...) {
    say(std::string("❌ ERROR in ") + name + " callback: unknown error");
    throw;
  }
}

}  // namespace tarnwick::engine
