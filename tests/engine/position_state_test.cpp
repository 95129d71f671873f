// A strategy's state moves only through its named transitions: each sets the members that go
// together, and no code outside can write a member.
#include <gtest/gtest.h>

#include <functional>
#include <type_traits>

#include "engine/records.h"

namespace tarnwick::engine::test {
namespace {

static_assert(!std::is_assignable_v<StateMember<std::optional<double>>&, double>);
static_assert(!std::is_assignable_v<StateMember<std::optional<double>>&, std::nullopt_t>);
static_assert(!std::is_assignable_v<StateMember<bool>&, bool>);
static_assert(!std::is_assignable_v<StateMember<bool>&, const StateMember<bool>&>);
static_assert(std::is_copy_assignable_v<PositionState>);

TEST(PositionStateTest, EachTransitionSetsItsMembers) {
  struct Step {
    const char* name;
    std::function<void(PositionState&)> act;
    std::optional<OrderId> entry = std::nullopt, exit = std::nullopt;
    std::optional<std::string> current = std::nullopt;
    std::optional<double> price = std::nullopt;
    std::optional<long long> held = std::nullopt;
  };
  // One call hedge through a cycle, with the detours that the catch-up and the user take.
  const Step steps[] = {
      {"restored from the file", [](auto& s) { s.restored("BUY", 100.0); }},
      {"entry placed", [](auto& s) { s.entry_placed(502, "BUY"); }, 502},
      {"entry part filled", [](auto& s) { s.entry_part_filled(100, 150.3); }, std::nullopt,
       std::nullopt, "BUY", 150.3, 100},
      {"its stop-loss placed for the part", [](auto& s) { s.exit_placed(503, 150.3, 100); },
       std::nullopt, 503, "BUY", 150.3, 100},
      {"its stop-loss cancelled", [](auto& s) { s.ledger.current_order_over(OrderLeg::kExit); },
       std::nullopt, std::nullopt, "BUY", 150.3, 100},
      {"protected again", [](auto& s) { s.protecting_shares("SELL", std::nullopt); },
       std::nullopt, std::nullopt, "BUY", 150.3, 100},
      {"the stop-loss linked after a connection", [](auto& s) { s.exit_linked(504); },
       std::nullopt, 504, "BUY", 150.3, 100},
      {"the stop-loss filled: cycle closed", [](auto& s) { s.cycle_closed(); }},
      {"the next entry placed", [](auto& s) { s.entry_placed(505, "BUY"); }, 505},
      {"entry filled", [](auto& s) { s.entry_filled(150.1); }, 505, std::nullopt, "BUY",
       150.1},
      {"stop-loss placed", [](auto& s) { s.exit_placed(506, 150.1, std::nullopt); }, 505, 506,
       "BUY", 150.1},
      {"a later entry found working: the stop-loss is over", [](auto& s) { s.later_entry_linked(507); }, 507},
      {"resumed: earlier orders over", [](auto& s) { s.resumed(); }},
  };
  PositionState state;
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    step.act(state);
    EXPECT_EQ(state.entry_order_id(), step.entry);
    EXPECT_EQ(state.exit_order_id(), step.exit);
    EXPECT_EQ(state.current_position.get(), step.current);
    EXPECT_EQ(state.entry_price.get(), step.price);
    EXPECT_EQ(state.held_shares(), step.held);
    EXPECT_EQ(state.entry_action.get(), std::optional<std::string>("BUY"));  // a side's action never changes
    EXPECT_EQ(state.shares_before_entry.get(), std::optional(100.0));
  }
}

TEST(PositionStateTest, PauseHoldAndTheirEnds) {
  PositionState state;
  state.entry_placed(502, "BUY");
  state.held("entry order 502 rejected");
  EXPECT_EQ(state.held_reason.get(), std::optional<std::string>("entry order 502 rejected"));
  state.paused_by_user();  // a pause is the user's word: the hold is over
  EXPECT_TRUE(state.paused);
  EXPECT_FALSE(state.held_reason);
  EXPECT_EQ(state.entry_order_id(), 502);  // its cancellation is yet to be confirmed
  state.held("shares may be the account's");
  state.resumed();
  EXPECT_FALSE(state.paused);
  EXPECT_TRUE(state.held_reason.has_value());  // lifted only once an order of its own is heard of
  state.hold_lifted();
  EXPECT_FALSE(state.held_reason);
  // Copies compare by value.
  PositionState copy = state;
  EXPECT_EQ(copy, state);
  copy.entry_placed(510, "BUY");
  EXPECT_NE(copy, state);
}

}  // namespace
}  // namespace tarnwick::engine::test
