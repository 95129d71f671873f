/*
 * Turns a JSON document into a Scenario, applies it to a SimBroker and plays its timeline.
 * load_scenario_file reads the file and parse_scenario checks it member by member, throwing a
 * ScenarioError that names the place of a mistake. Each timeline step becomes a closure holding
 * its parsed values, so bad step values are found at loading and not in the middle of a run.
 * apply_scenario then seeds the broker, and run_timeline calls the closures at their times. The
 * parsers keep no shared state; the path of the member being read travels along in `where`.
 */
#include "sim/scenario.h"

#include <algorithm>
#include <fstream>
#include <initializer_list>
#include <thread>

namespace tarnwick::sim {
namespace {

using nlohmann::json;

// Being noreturn, it lets parsers with a return value, such as parse_list and get, end in a call
// to it.
[[noreturn]] void fail(const std::string& where, const std::string& what) {
  throw ScenarioError(where + ": " + what);
}

// Catches misspelled members, which would otherwise silently fall back to a default. It checks
// names only; whether a member is present and has the right type is left to the readers below.
void check_keys(const json& obj, const std::string& where, std::initializer_list<const char*> allowed) {
  if (!obj.is_object()) fail(where, "must be an object");
  for (const auto& [key, value] : obj.items()) {
    bool known = false;
    for (const char* a : allowed) known = known || key == a;
    if (!known) fail(where, "unknown member \"" + key + "\"");
  }
}

// A missing member gives the fallback, while a present one of the wrong type, null included, is an
// error. The JSON library converts between number types, so 2.7 read as an int becomes 2.
template <typename T>
T get(const json& obj, const char* key, const std::string& where, T fallback) {
  auto it = obj.find(key);
  if (it == obj.end()) return fallback;
  try {
    return it->get<T>();
  } catch (const json::exception&) {
    fail(where + "." + key, "has the wrong type");
  }
}

// For members without a sensible default: a missing one and one that is not a number fail alike.
double number(const json& obj, const char* key, const std::string& where) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_number()) fail(where + "." + key, "must be a number");
  return it->get<double>();
}

// Keeps "not given" apart from 0. A member that is present must still be a number, so null fails.
std::optional<double> optional_number(const json& obj, const char* key, const std::string& where) {
  if (!obj.contains(key)) return std::nullopt;
  return number(obj, key, where);
}

// A macro because the names have to expand inside a longer braced list. A new member of
// parse_contract must be added here too, or check_keys refuses it before it is read.
#define CONTRACT_KEYS                                                                                  \
  "symbol", "secType", "lastTradeDateOrContractMonth", "expiry", "strike", "right", "multiplier",    \
      "exchange", "primaryExchange", "currency", "localSymbol", "tradingClass", "conId"

// Does not check for unknown members itself, since the callers accept others besides these; they
// run check_keys first.
Contract parse_contract(const json& obj, const std::string& where) {
  Contract c;
  c.symbol = get<std::string>(obj, "symbol", where, "");
  if (c.symbol.empty()) fail(where + ".symbol", "is required");
  c.sec_type = get<std::string>(obj, "secType", where, "STK");
  // "expiry" is a second name for the same value, and the long name wins when both are given. Both
  // are read in any case, so an "expiry" of the wrong type fails even then.
  c.last_trade_date = get<std::string>(obj, "lastTradeDateOrContractMonth", where,
                                       get<std::string>(obj, "expiry", where, ""));
  c.strike = get<double>(obj, "strike", where, 0.0);
  c.right = get<std::string>(obj, "right", where, "");
  // Must follow the security type, on which the default depends: "100" for an option, empty
  // otherwise.
  c.multiplier = get<std::string>(obj, "multiplier", where, c.is_option() ? "100" : "");
  c.exchange = get<std::string>(obj, "exchange", where, "SMART");
  c.primary_exchange = get<std::string>(obj, "primaryExchange", where, "");
  c.currency = get<std::string>(obj, "currency", where, "USD");
  c.local_symbol = get<std::string>(obj, "localSymbol", where, "");
  c.trading_class = get<std::string>(obj, "tradingClass", where, "");
  c.con_id = get<int>(obj, "conId", where, 0);
  // The right is checked for options alone; on another type it is stored as given.
  if (c.is_option() && c.right != "C" && c.right != "P") fail(where + ".right", "must be \"C\" or \"P\" for OPT");
  return c;
}

// The quantity has to be given, while a missing average cost counts as 0. A missing market price
// stays unset instead of becoming 0.
Position parse_position(const json& obj, const std::string& where) {
  check_keys(obj, where, {CONTRACT_KEYS, "account", "position", "avgCost", "marketPrice"});
  Position p;
  p.contract = parse_contract(obj, where);
  p.account = get<std::string>(obj, "account", where, "");
  p.quantity = number(obj, "position", where);
  p.avg_cost = get<double>(obj, "avgCost", where, 0.0);
  p.market_price = optional_number(obj, "marketPrice", where);
  return p;
}

// The defaults describe a GTC stop-limit buy, so such an order needs little more than its symbol,
// quantity and prices.
SeedOrder parse_order(const json& obj, const std::string& where) {
  check_keys(obj, where,
             {CONTRACT_KEYS, "account", "action", "orderType", "totalQuantity", "lmtPrice", "auxPrice", "tif",
              "orderId", "permId", "clientId", "orderRef", "triggerMethod", "outsideRth", "fromApi"});
  SeedOrder o;
  o.contract = parse_contract(obj, where);
  o.spec.account = get<std::string>(obj, "account", where, "");
  o.spec.action = get<std::string>(obj, "action", where, "BUY");
  o.spec.order_type = get<std::string>(obj, "orderType", where, "STP LMT");
  o.spec.total_quantity = number(obj, "totalQuantity", where);
  o.spec.lmt_price = optional_number(obj, "lmtPrice", where);
  o.spec.aux_price = optional_number(obj, "auxPrice", where);
  o.spec.tif = get<std::string>(obj, "tif", where, "GTC");
  o.spec.order_ref = get<std::string>(obj, "orderRef", where, "");
  o.spec.trigger_method = get<int>(obj, "triggerMethod", where, 0);
  o.spec.outside_rth = get<bool>(obj, "outsideRth", where, false);
  // The ids are assigned only when given; otherwise SeedOrder's own defaults stay in place.
  if (obj.contains("orderId")) o.order_id = get<int>(obj, "orderId", where, 0);
  if (obj.contains("permId")) o.perm_id = get<int>(obj, "permId", where, 0);
  o.client_id = get<int>(obj, "clientId", where, 0);
  o.from_api = get<bool>(obj, "fromApi", where, false);
  // Checked while parsing, so that an order the rules reject fails with its place in the document
  // and not when it is added to the broker.
  if (auto rejection = check_order(o.contract, o.spec)) fail(where, rejection->text);
  return o;
}

// A price point: a number (the last price; bid and ask equal to it), [last, bid, ask],
// or {"last": .., "bid": .., "ask": .., "bidSize": .., "askSize": .., "lastSize": ..}.
Quote parse_quote(const json& v, const std::string& where) {
  Quote q;
  if (v.is_number()) {
    // A plain 150 sets last, bid and ask to 150, a quote without a spread.
    q.last = q.bid = q.ask = v.get<double>();
  } else if (v.is_array()) {
    if (v.size() != 3 || !v[0].is_number() || !v[1].is_number() || !v[2].is_number())
      fail(where, "must be [last, bid, ask]");
    // Mind the order: the last price comes first, then bid and ask.
    q.last = v[0].get<double>();
    q.bid = v[1].get<double>();
    q.ask = v[2].get<double>();
  } else {
    check_keys(v, where, {"last", "bid", "ask", "bidSize", "askSize", "lastSize"});
    // Read first because it is the default for bid and ask. {"last": 150, "ask": 150.02} gives a
    // bid of 150 and an ask of 150.02. Sizes not given keep the defaults of Quote.
    q.last = number(v, "last", where);
    q.bid = get<double>(v, "bid", where, q.last);
    q.ask = get<double>(v, "ask", where, q.last);
    q.bid_size = get<int>(v, "bidSize", where, q.bid_size);
    q.ask_size = get<int>(v, "askSize", where, q.ask_size);
    q.last_size = get<int>(v, "lastSize", where, q.last_size);
  }
  return q;
}

PricePath parse_path(const json& obj, const std::string& where) {
  check_keys(obj, where, {"intervalMs", "loop", "points"});
  PricePath p;
  // An interval of 0, also the default, makes a manual path: apply_scenario puts it on its first
  // point, and stepPrice steps move it on.
  p.interval = std::chrono::milliseconds(get<int>(obj, "intervalMs", where, 0));
  p.loop = get<bool>(obj, "loop", where, false);
  // Missing points become an empty array and fail in the same check as an empty list. The
  // reference is to a temporary copy, which it keeps alive until the function returns.
  const json& points = obj.value("points", json::array());
  if (!points.is_array() || points.empty()) fail(where + ".points", "must be a non-empty array");
  for (size_t i = 0; i < points.size(); ++i)
    p.points.push_back(parse_quote(points[i], where + ".points[" + std::to_string(i) + "]"));
  return p;
}

// Starts from a fresh Faults, so the result is a complete set: a member left out has its default,
// not the value of an earlier set.
Faults parse_faults(const json& obj, const std::string& where) {
  check_keys(obj, where,
             {"stallHandshake", "withholdNextValidId", "serverVersion", "dropAfterFrames", "splitChunk",
              "splitDelayMs", "coalesce", "repeatFilled", "fillPart", "apiCancelled"});
  Faults f;
  f.stall_handshake = get<bool>(obj, "stallHandshake", where, false);
  f.withhold_next_valid_id = get<bool>(obj, "withholdNextValidId", where, false);
  // Stays unset unless given, so that "no override" differs from a chosen version.
  if (obj.contains("serverVersion")) f.server_version = get<int>(obj, "serverVersion", where, kServerVersion);
  f.drop_after_frames = get<int>(obj, "dropAfterFrames", where, -1);
  f.split_chunk = get<size_t>(obj, "splitChunk", where, 0);
  f.split_delay = std::chrono::milliseconds(get<int>(obj, "splitDelayMs", where, 1));
  f.coalesce = get<bool>(obj, "coalesce", where, false);
  f.repeat_filled = get<int>(obj, "repeatFilled", where, 0);
  f.fill_part = get<double>(obj, "fillPart", where, 0.0);
  f.api_cancelled = get<bool>(obj, "apiCancelled", where, false);
  return f;
}

// A missing member reads as empty text and ends in the same error as an unknown name. It appends
// the key to `where` itself.
ListEnd parse_list(const json& obj, const char* key, const std::string& where) {
  const std::string list = get<std::string>(obj, key, where, "");
  if (list == "openOrders") return ListEnd::kOpenOrders;
  if (list == "executions") return ListEnd::kExecutions;
  if (list == "completedOrders") return ListEnd::kCompletedOrders;
  fail(where + "." + key, "must be \"openOrders\", \"executions\" or \"completedOrders\"");
}

// Unlike parse_list it takes the text, and `where` must already name the member.
Withhold parse_withhold(const std::string& how, const std::string& where) {
  if (how == "none") return Withhold::kNone;
  if (how == "firstRequest") return Withhold::kFirstRequest;
  if (how == "connection") return Withhold::kConnection;
  if (how == "forGood") return Withhold::kForGood;
  fail(where, "must be \"none\", \"firstRequest\", \"connection\" or \"forGood\"");
}

// The members a timeline step may have besides "atMs" and "do".
class StepKeys {
 public:
  // Stores references, so an instance must not outlive the arguments. parse_step keeps all three
  // alive while the step parsers run.
  StepKeys(const json& obj, const std::string& where, const std::string& action)
      : obj_(obj), where_(where), action_(action) {}
  // A branch calls this with its own members before reading any value, so a member that belongs to
  // another action is reported by name.
  void operator()(std::initializer_list<const char*> extra) const {
    std::vector<const char*> all{"atMs", "do"};
    all.insert(all.end(), extra.begin(), extra.end());
    for (const auto& [key, value] : obj_.items())
      if (std::find_if(all.begin(), all.end(), [&](const char* a) { return key == a; }) == all.end())
        fail(where_, "unknown member \"" + key + "\" for \"" + action_ + "\"");
  }

 private:
  const json& obj_;
  const std::string& where_;
  const std::string& action_;
};

// Steps that move prices, orders and positions; false for another action.
bool parse_market_step(const json& obj, const std::string& where, const std::string& action,
                       const StepKeys& keys, TimelineStep& step) {
  // Everything is read from the JSON here, and the closures capture copies, because the document
  // may be gone when the step runs. A branch also extends the description that run_timeline logs.
  if (action == "setPrice") {
    keys({"symbol", "last", "bid", "ask"});
    std::string symbol = get<std::string>(obj, "symbol", where, "");
    double last = number(obj, "last", where);
    // Bid and ask default to the last price, so {"last": 150} alone sets all three to 150.
    double bid = get<double>(obj, "bid", where, last), ask = get<double>(obj, "ask", where, last);
    step.description += " " + symbol + " " + std::to_string(last);
    step.run = [=](SimBroker& b) { b.set_price(symbol, last, bid, ask); };
  } else if (action == "stepPrice") {
    keys({"symbol"});
    std::string symbol = get<std::string>(obj, "symbol", where, "");
    step.description += " " + symbol;
    step.run = [=](SimBroker& b) { b.step_price(symbol); };
  } else if (action == "cancelByUser" && obj.contains("symbol")) {
    // Every order then working on the symbol: for orders whose ids the client chooses.
    keys({"symbol"});
    // This form is tested before the one by orderId further down. A step with both members is
    // therefore refused, since orderId is not among the names allowed here.
    std::string symbol = get<std::string>(obj, "symbol", where, "");
    step.description += " " + symbol;
    // The orders are looked up when the step runs, not at loading, so orders placed in the
    // meantime are included.
    step.run = [=](SimBroker& b) {
      for (const OrderRecord& o : b.orders())
        if (o.working() && o.contract.symbol == symbol) b.cancel_by_user(o.order_id);
    };
  } else if (action == "changeByUser") {
    // The user changes every order then working on the symbol whose reference holds `orderRef`
    // (all when none): its size and/or its stop and limit prices.
    keys({"symbol", "orderRef", "totalQuantity", "auxPrice", "lmtPrice"});
    std::string symbol = get<std::string>(obj, "symbol", where, "");
    std::string ref = get<std::string>(obj, "orderRef", where, "");
    // Unset values mean "leave as it is", so a step can change the size, either price, or all of
    // them.
    std::optional<double> quantity, aux, lmt;
    if (obj.contains("totalQuantity")) quantity = number(obj, "totalQuantity", where);
    if (obj.contains("auxPrice")) aux = number(obj, "auxPrice", where);
    if (obj.contains("lmtPrice")) lmt = number(obj, "lmtPrice", where);
    step.description += " " + symbol + " " + ref;
    step.run = [=](SimBroker& b) {
      for (const OrderRecord& o : b.orders()) {
        if (!o.working() || o.contract.symbol != symbol || o.spec.order_ref.find(ref) == std::string::npos) continue;
        // Size and prices are separate changes, size first, so a step with both makes two calls
        // for an order.
        if (quantity) b.change_size_by_user(o.order_id, *quantity);
        if (aux || lmt) b.change_prices_by_user(o.order_id, aux, lmt);
      }
    };
  } else if (action == "cancelByUser" || action == "fillOrder") {
    // price and quantity belong to fillOrder; on a cancel they are reported as unknown.
    if (action == "fillOrder") keys({"orderId", "price", "quantity"}); else keys({"orderId"});
    int id = get<int>(obj, "orderId", where, 0);
    step.description += " " + std::to_string(id);
    // A given quantity selects the three-argument fill_order, and without one the call names no
    // size. The price is required either way.
    if (action == "fillOrder" && obj.contains("quantity")) {
      double price = number(obj, "price", where), quantity = number(obj, "quantity", where);
      step.description += " " + std::to_string(quantity) + " @ " + std::to_string(price);
      step.run = [=](SimBroker& b) { b.fill_order(id, price, quantity); };
    } else if (action == "fillOrder") {
      double price = number(obj, "price", where);
      step.run = [=](SimBroker& b) { b.fill_order(id, price); };
    } else {
      step.run = [=](SimBroker& b) { b.cancel_by_user(id); };
    }
  } else if (action == "correctExecution" || action == "forgetOrder" || action == "makeInactive") {
    keys({"orderId"});
    int id = get<int>(obj, "orderId", where, 0);
    step.description += " " + std::to_string(id);
    if (action == "correctExecution") {
      step.run = [=](SimBroker& b) { b.correct_execution(id); };
    } else if (action == "forgetOrder") {
      step.run = [=](SimBroker& b) { b.forget_order(id); };
    } else {
      step.run = [=](SimBroker& b) { b.make_inactive(id); };
    }
  } else if (action == "setPosition") {
    // Works on a copy without the two step members, because the check in parse_position would
    // refuse them as unknown. That check replaces the call to keys here.
    json p = obj;
    p.erase("atMs");
    p.erase("do");
    Position pos = parse_position(p, where);
    step.description += " " + pos.contract.symbol;
    step.run = [=](SimBroker& b) { b.add_position(pos); };
  } else if (action == "addOrder") {
    // As for setPosition, the step members are removed first. The order is validated now, although
    // it is added only when the step runs.
    json o = obj;
    o.erase("atMs");
    o.erase("do");
    SeedOrder order = parse_order(o, where);
    step.description += " " + order.contract.symbol;
    step.run = [=](SimBroker& b) { b.add_user_order(order); };
  } else {
    // No branch matched and the step is unchanged, so parse_step can go on to the fault steps.
    return false;
  }
  return true;
}

// Steps that inject faults: drops, restarts, withheld markers, a broker that stops reading;
// false for another action.
bool parse_fault_step(const json& obj, const std::string& where, const std::string& action,
                      const StepKeys& keys, TimelineStep& step) {
  if (action == "dropConnections") {
    keys({});
    step.run = [](SimBroker& b) { b.drop_connections(); };
  } else if (action == "restart") {
    keys({"downMs", "nextValidId"});
    auto down = std::chrono::milliseconds(get<int>(obj, "downMs", where, 1000));
    step.description += " (down " + std::to_string(down.count()) + " ms)";
    if (obj.contains("nextValidId")) {
      // A restart that counts order ids from an earlier value again, its orders kept.
      const int next_valid_id = get<int>(obj, "nextValidId", where, 1);
      step.description += " (next valid id " + std::to_string(next_valid_id) + ")";
      // Here the broker is given the down time and handles the outage itself, unlike the plain
      // restart below, which sleeps in the step.
      step.run = [=](SimBroker& b) { b.restart_rolling_back_ids(next_valid_id, down); };
    } else {
      step.run = [=](SimBroker& b) {
        // The port is read before the stop and used again, so that clients can reconnect where
        // they were. The sleep holds up the timeline: with 1000 ms down, a step due 200 ms after
        // the restart runs late, once the broker is back.
        int port = b.port();
        b.stop();
        std::this_thread::sleep_for(down);
        b.start(port);
      };
    }
  } else if (action == "newDay") {
    keys({"downMs"});
    // The default is no down time, whereas a restart defaults to 1000 ms.
    auto down = std::chrono::milliseconds(get<int>(obj, "downMs", where, 0));
    step.description += " (down " + std::to_string(down.count()) + " ms)";
    step.run = [=](SimBroker& b) { b.restart_new_day(down); };
  } else if (action == "withholdEnd") {
    keys({"list", "how"});
    ListEnd list = parse_list(obj, "list", where);
    // The text is kept next to the parsed value for the description. Without "how" the end marker
    // is withheld for good.
    const std::string how_text = get<std::string>(obj, "how", where, "forGood");
    Withhold how = parse_withhold(how_text, where + ".how");
    step.description += " " + get<std::string>(obj, "list", where, "") + " " + how_text;
    step.run = [=](SimBroker& b) { b.withhold_end(list, how); };
  } else if (action == "stopReading") {
    keys({});
    step.run = [](SimBroker& b) { b.stop_reading(); };
  } else if (action == "resumeReading") {
    keys({});
    step.run = [](SimBroker& b) { b.resume_reading(); };
  } else if (action == "goSilent") {
    keys({});
    step.run = [](SimBroker& b) { b.go_silent(); };
  } else if (action == "loseConnectivity") {
    keys({});
    step.run = [](SimBroker& b) { b.lose_connectivity(); };
  } else if (action == "restoreConnectivity") {
    keys({"dataLost"});
    // Data counts as lost unless the step says otherwise.
    const bool data_lost = get<bool>(obj, "dataLost", where, true);
    step.description += data_lost ? " (data lost)" : " (data kept)";
    step.run = [=](SimBroker& b) { b.restore_connectivity(data_lost); };
  } else if (action == "sendError") {
    keys({"id", "code", "text"});
    // In this API an id of -1 marks a message that belongs to no particular request.
    int id = get<int>(obj, "id", where, -1), code = get<int>(obj, "code", where, 0);
    std::string text = get<std::string>(obj, "text", where, "");
    step.description += " " + std::to_string(code);
    step.run = [=](SimBroker& b) { b.send_error(id, code, text); };
  } else if (action == "garbageFrame") {
    keys({});
    step.run = [](SimBroker& b) { b.send_garbage_frame(); };
  } else if (action == "oversizedFrame") {
    keys({});
    step.run = [](SimBroker& b) { b.send_oversized_frame(); };
  } else if (action == "planDrop") {
    keys({"from", "orderRef", "count", "frames", "request", "discard", "downMs", "times"});
    DropPlan plan;
    const std::string from = get<std::string>(obj, "from", where, "fill");
    const std::string count = get<std::string>(obj, "count", where, "sent");
    // Both texts must be checked before the choices below, which would take any other word as
    // "now" or "received".
    if (from != "fill" && from != "now") fail(where + ".from", "must be \"fill\" or \"now\"");
    if (count != "sent" && count != "received") fail(where + ".count", "must be \"sent\" or \"received\"");
    plan.from = from == "fill" ? DropPlan::From::kFill : DropPlan::From::kNow;
    plan.count = count == "sent" ? DropPlan::Count::kSent : DropPlan::Count::kReceived;
    plan.order_ref_contains = get<std::string>(obj, "orderRef", where, "");
    plan.frames = get<int>(obj, "frames", where, 0);
    plan.request_name = get<std::string>(obj, "request", where, "");
    plan.discard_last = get<bool>(obj, "discard", where, false);
    plan.listener_down = std::chrono::milliseconds(get<int>(obj, "downMs", where, 0));
    plan.times = get<int>(obj, "times", where, 1);
    step.description += " from " + from + ", " + std::to_string(plan.frames) + " " + count;
    step.run = [=](SimBroker& b) { b.plan_drop(plan); };
  } else if (action == "holdRequests") {
    keys({"request"});
    const std::string name = get<std::string>(obj, "request", where, "");
    step.description += " " + name;
    step.run = [=](SimBroker& b) { b.hold_requests(name); };
  } else if (action == "releaseRequests") {
    keys({});
    step.run = [](SimBroker& b) { b.release_requests(); };
  } else if (action == "refuseOrders") {
    keys({"how", "orderRef", "times"});
    const std::string how = get<std::string>(obj, "how", where, "inactive");
    // Checked first because the next line treats everything except "inactive" as error110.
    if (how != "inactive" && how != "error110") fail(where + ".how", "must be \"inactive\" or \"error110\"");
    const Refusal refusal = how == "inactive" ? Refusal::kInactive : Refusal::kError110;
    const std::string ref = get<std::string>(obj, "orderRef", where, "");
    const int times = get<int>(obj, "times", where, 1);
    step.description += " " + how + " " + ref;
    step.run = [=](SimBroker& b) { b.refuse_orders(refusal, ref, times); };
  } else if (action == "setFaults") {
    keys({"faults"});
    // Without "faults" an empty object is parsed, so the step hands over a set in which all faults
    // have their defaults.
    Faults f = parse_faults(obj.value("faults", json::object()), where + ".faults");
    step.run = [=](SimBroker& b) { b.set_faults(f); };
  } else {
    return false;
  }
  return true;
}

TimelineStep parse_step(const json& obj, const std::string& where) {
  if (!obj.is_object()) fail(where, "must be an object");
  TimelineStep step;
  step.at = std::chrono::milliseconds(get<int>(obj, "atMs", where, 0));
  std::string action = get<std::string>(obj, "do", where, "");
  // Set before the step parsers run, as they append their details to it: "setPrice" becomes
  // "setPrice AAPL 150.000000".
  step.description = action;
  const StepKeys keys(obj, where, action);
  // The fault steps are tried only when the market steps did not know the action. An action
  // unknown to both, or a missing "do", fails here.
  if (!parse_market_step(obj, where, action, keys, step) && !parse_fault_step(obj, where, action, keys, step))
    fail(where + ".do", "unknown action \"" + action + "\"");
  return step;
}

}  // namespace

Scenario parse_scenario(const json& doc) {
  const std::string top = "scenario";
  check_keys(doc, top,
             {"accounts", "managedAccountsText", "nextValidId", "firstPermId", "connectionTime", "farmNotices",
              "openOrdersAtConnect", "rejectDuplicateClientId", "portfolioFollowsPrices", "commission",
              "receiveBufferBytes", "maxMessagesPerSecond", "accountValues", "positions", "orders", "prices", "paths",
              "rejectMarketData", "faults", "withholdEnds", "timeline"});
  Scenario s;
  SimConfig& c = s.config;
  // The current value of the config serves as the fallback here and in most lines below, so the
  // defaults stay defined in SimConfig. The accounts come first because accountValues needs them.
  c.accounts = get<std::vector<std::string>>(doc, "accounts", top, c.accounts);
  if (doc.contains("managedAccountsText"))
    c.managed_accounts_text = get<std::string>(doc, "managedAccountsText", top, "");
  c.next_valid_id = get<int>(doc, "nextValidId", top, c.next_valid_id);
  c.first_perm_id = get<int>(doc, "firstPermId", top, c.first_perm_id);
  c.connection_time = get<std::string>(doc, "connectionTime", top, "");
  c.farm_notices = get<bool>(doc, "farmNotices", top, c.farm_notices);
  c.open_orders_at_connect = get<bool>(doc, "openOrdersAtConnect", top, c.open_orders_at_connect);
  c.reject_duplicate_client_id = get<bool>(doc, "rejectDuplicateClientId", top, c.reject_duplicate_client_id);
  c.portfolio_follows_prices = get<bool>(doc, "portfolioFollowsPrices", top, c.portfolio_follows_prices);
  c.commission_per_order = get<double>(doc, "commission", top, c.commission_per_order);
  c.receive_buffer_bytes = get<int>(doc, "receiveBufferBytes", top, c.receive_buffer_bytes);
  c.max_messages_per_second = get<int>(doc, "maxMessagesPerSecond", top, c.max_messages_per_second);

  // Reads an optional array: a missing one is skipped, and anything else that is not an array
  // fails. The index goes into the path, so a mistake in the third order is reported at
  // scenario.orders[2].
  auto each = [&](const char* key, auto&& fn) {
    if (!doc.contains(key)) return;
    const json& list = doc[key];
    if (!list.is_array()) fail(top + "." + key, "must be an array");
    for (size_t i = 0; i < list.size(); ++i) fn(list[i], top + "." + key + "[" + std::to_string(i) + "]");
  };
  each("accountValues", [&](const json& v, const std::string& where) {
    check_keys(v, where, {"account", "key", "value", "currency"});
    // A value without an account goes to the first one configured, or to an empty name when the
    // list is empty.
    std::string account = get<std::string>(v, "account", where, c.accounts.empty() ? "" : c.accounts.front());
    s.account_values.push_back({account, {get<std::string>(v, "key", where, ""), get<std::string>(v, "value", where, ""),
                                          get<std::string>(v, "currency", where, "USD")}});
  });
  each("positions", [&](const json& v, const std::string& where) { s.positions.push_back(parse_position(v, where)); });
  each("orders", [&](const json& v, const std::string& where) { s.orders.push_back(parse_order(v, where)); });
  each("rejectMarketData", [&](const json& v, const std::string& where) {
    if (!v.is_string()) fail(where, "must be a symbol");
    s.rejected_symbols.push_back(v.get<std::string>());
  });
  each("timeline", [&](const json& v, const std::string& where) { s.timeline.push_back(parse_step(v, where)); });
  // run_timeline walks the list from front to back and needs it ordered by time. The stable sort
  // keeps steps of equal time in document order: 500 (a), 100 (b), 500 (c) becomes b, a, c.
  std::stable_sort(s.timeline.begin(), s.timeline.end(),
                   [](const TimelineStep& a, const TimelineStep& b) { return a.at < b.at; });
  for (const char* key : {"prices", "paths"}) {
    if (!doc.contains(key)) continue;
    // Without this check an array would pass, since items() on an array yields its indexes as keys
    // and "0" would become a symbol.
    if (!doc[key].is_object()) fail(top + "." + key, "must be an object keyed by symbol");
  }
  if (doc.contains("prices"))
    for (const auto& [symbol, v] : doc["prices"].items())
      s.prices[symbol] = parse_quote(v, top + ".prices." + symbol);
  if (doc.contains("paths"))
    for (const auto& [symbol, v] : doc["paths"].items()) s.paths[symbol] = parse_path(v, top + ".paths." + symbol);
  if (doc.contains("faults")) s.faults = parse_faults(doc["faults"], top + ".faults");
  if (doc.contains("withholdEnds")) {
    const json& ends = doc["withholdEnds"];
    const std::string where = top + ".withholdEnds";
    check_keys(ends, where, {"openOrders", "executions", "completedOrders"});
    for (const auto& [list, how] : ends.items()) {
      if (!how.is_string()) fail(where + "." + list, "must be a text");
      // The list is named by the member's key here, so it is wrapped in a small object that
      // parse_list can read as it does a timeline step.
      json one = {{"list", list}};
      s.withheld_ends.emplace_back(parse_list(one, "list", where),
                                   parse_withhold(how.get<std::string>(), where + "." + list));
    }
  }
  return s;
}

// An unreadable file and broken JSON are both reported as ScenarioError with the file's path.
// Mistakes found later by parse_scenario carry the path within the document instead.
Scenario load_scenario_file(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw ScenarioError(path + ": cannot be read");
  json doc;
  try {
    doc = json::parse(in);
  } catch (const json::parse_error& e) {
    throw ScenarioError(path + ": " + e.what());
  }
  return parse_scenario(doc);
}

// Does not touch s.config, which the caller has to pass to the broker separately, nor the
// timeline. Quotes go in ahead of positions and orders, so that these are added to a broker that
// already has the prices.
void apply_scenario(const Scenario& s, SimBroker& broker) {
  for (const auto& [account, value] : s.account_values)
    broker.set_account_value(account, value.key, value.value, value.currency);
  for (const auto& [symbol, q] : s.prices) broker.set_quote(symbol, q);
  for (const auto& p : s.positions) broker.add_position(p);
  for (const auto& o : s.orders) broker.add_user_order(o);
  for (const auto& symbol : s.rejected_symbols) broker.reject_market_data(symbol);
  for (const auto& [symbol, path] : s.paths) {
    broker.set_price_path(symbol, path);
    // Done after the orders are in, so the first point of a manual path meets the seeded orders.
    // It also replaces a quote given for the same symbol under prices.
    if (path.interval.count() == 0) broker.step_price(symbol);  // a manual path starts at its first point
  }
  broker.set_faults(s.faults);
  for (const auto& [list, how] : s.withheld_ends) broker.withhold_end(list, how);
}

// Blocks the calling thread until the last step has run or `stopped` turns true. Step times count
// from this call, not from the previous step, so delays do not add up.
void run_timeline(const Scenario& s, SimBroker& broker, const std::function<bool()>& stopped, std::ostream& log) {
  const auto start = std::chrono::steady_clock::now();
  for (const auto& step : s.timeline) {
    // Sleeps in slices of at most 50 ms so that a stop is noticed soon: a step at 120 ms is
    // reached in about 50, 50 and 20. A step that is already due skips the loop.
    while (!stopped() && std::chrono::steady_clock::now() < start + step.at)
      std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
          std::chrono::milliseconds(50), start + step.at - std::chrono::steady_clock::now()));
    // The wait also ends on a stop, and then the step must not run.
    if (stopped()) return;
    // Logged and flushed before the step runs, so the log names the step even if it blocks or
    // throws.
    log << "at " << step.at.count() << " ms: " << step.description << std::endl;
    step.run(broker);
  }
}

}  // namespace tarnwick::sim
