// State words: list transitions, table transitions, waiting and counting.
#include "platform/vlx_state.h"

#include <atomic>
#include <thread>

#include "platform_fixture.h"

class VlxStateTest : public PlatformTest {
 protected:
  void SetUp() override {
    PlatformTest::SetUp();
    vlx_state_init(&sw_, 0, "test_state");
  }
  void TearDown() override {
    vlx_state_destroy(&sw_);
    PlatformTest::TearDown();
  }
  int32_t state() {
    vortel_spin_lock_irqsave(&sw_.lock);
    int32_t s = sw_.state;
    vortel_spin_unlock_irqrestore(&sw_.lock);
    return s;
  }
  struct vlx_state sw_;
};

TEST_F(VlxStateTest, ListTransitions) {
  sw_.state = 2;
  EXPECT_EQ(vlx_transition_state(&sw_, 3, 2, 1, 2), 1);
  EXPECT_EQ(state(), 3);
  EXPECT_EQ(vlx_transition_state(&sw_, 4, 2, 1, 2), 0);  // 3 is not allowed
  EXPECT_EQ(state(), 3);
  // Already in the new state with the state allowed: made, nothing changes.
  EXPECT_EQ(vlx_transition_state(&sw_, 3, 1, 3), 1);
  // Without a list only a change counts.
  EXPECT_EQ(vlx_transition_state(&sw_, 3, 0), 0);
  EXPECT_EQ(vlx_transition_state(&sw_, 5, 0), 1);
  EXPECT_EQ(state(), 5);
}

TEST_F(VlxStateTest, ATransitionThatChangesNothingWakesNobody) {
  sw_.state = 3;
  // A raw waiter on the word's condition variable: it counts every wake-up,
  // where a state waiter would re-check and sleep again unseen.
  std::atomic<int> wakes{0};
  std::thread t([&] {
    vortel_spin_lock_irqsave(&sw_.lock);
    vortel_condvar_wait(&sw_.waiters, &sw_.lock);
    wakes++;
    vortel_spin_unlock_irqrestore(&sw_.lock);
  });
  ASSERT_TRUE(vmk_sim_wait_sleepers(1, 30000));
  // Allowed, already there: reports 1 and leaves the word alone.
  EXPECT_EQ(vlx_transition_state(&sw_, 3, 2, 1, 3), 1);
  EXPECT_EQ(vlx_transition_state(&sw_, 3, 0), 0);
  EXPECT_EQ(vlx_transition_state(&sw_, 4, 1, 2), 0);  // refused
  const struct vlx_state_row table[] = {
      {VLX_STATE_BIT(3), -1, 5},
      {0, 0, -1},
  };
  const struct vlx_state_row to_same[] = {
      {VLX_STATE_BIT(3), 3, 6},
      {0, 0, -1},
  };
  EXPECT_EQ(vlx_state_transition(&sw_, table, nullptr, nullptr), 5);
  EXPECT_EQ(vlx_state_transition(&sw_, to_same, nullptr, nullptr), 6);
  // Nothing woke the waiter: it is still queued on the word's condition
  // variable (a wake takes it off before returning).
  EXPECT_EQ(queued_waiters(&sw_.waiters), 1u);
  EXPECT_EQ(wakes, 0);
  EXPECT_EQ(vmk_sim_sleepers(), 1u);
  EXPECT_EQ(state(), 3);
  // A real change wakes it.
  EXPECT_EQ(vlx_transition_state(&sw_, 4, 1, 3), 1);
  t.join();
  EXPECT_EQ(wakes, 1);
}

namespace {
int va_helper(struct vlx_state *sw, int32_t *old_state, int32_t new_state, int count, ...) {
  va_list ap;
  va_start(ap, count);
  int r = vlx_transition_state_va(sw, old_state, new_state, count, ap);
  va_end(ap);
  return r;
}
}  // namespace

TEST_F(VlxStateTest, VaFormStoresTheOldState) {
  sw_.state = 7;
  int32_t old = -1;
  EXPECT_EQ(va_helper(&sw_, &old, 8, 3, 1, 7, 9), 1);
  EXPECT_EQ(old, 7);
  EXPECT_EQ(va_helper(&sw_, &old, 9, 1, 7), 0);
  EXPECT_EQ(old, 8);
}

TEST_F(VlxStateTest, FirstMatchingRowOfTheTableDecides) {
  const struct vlx_state_row table[] = {
      {VLX_STATE_BIT(1) | VLX_STATE_BIT(4), 6, 2},
      {VLX_STATE_BIT(2) | VLX_STATE_BIT(3) | VLX_STATE_BIT(4) | VLX_STATE_BIT(5), 6, 1},
      {VLX_STATE_BIT(6) | VLX_STATE_BIT(7) | VLX_STATE_BIT(8) | VLX_STATE_BIT(9), -1, 0},
      {0, 0, -1},
  };
  struct Case {
    int32_t from;
    int answer;
    int32_t after;
  } cases[] = {{4, 2, 6}, {3, 1, 6}, {7, 0, 7}, {0, -1, 0}, {1, 2, 6}, {10, -1, 10}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.from);
    sw_.state = c.from;
    EXPECT_EQ(vlx_state_transition(&sw_, table, nullptr, nullptr), c.answer);
    EXPECT_EQ(state(), c.after);
  }
  // The function maps the answer while the lock is held.
  sw_.state = 3;
  int seen = -5;
  auto fn = [](int answer, void *arg) {
    *static_cast<int *>(arg) = answer;
    return answer + 100;
  };
  EXPECT_EQ(vlx_state_transition(&sw_, table, fn, &seen), 101);
  EXPECT_EQ(seen, 1);
}

TEST_F(VlxStateTest, MembershipChecks) {
  sw_.state = 3;
  EXPECT_EQ(vlx_state_in_one_of(&sw_, 2, 1, 3), 1);
  EXPECT_EQ(vlx_state_in_one_of(&sw_, 2, 1, 2), 0);
  EXPECT_EQ(vlx_state_not_in_one_of(&sw_.state, 2, 1, 3), 0);
  EXPECT_EQ(vlx_state_not_in_one_of(&sw_.state, 1, 4), 1);
}

TEST_F(VlxStateTest, WaiterLeavesOnlyWhenTheWordReachesItsSet) {
  sw_.state = 2;
  std::atomic<int> returned{0};
  std::atomic<int> held{-1};
  std::atomic<int> seen{-1};
  std::thread t([&] {
    vlx_wait_on_states_locked(&sw_, 3, 4);
    held = vortel_spin_is_locked(&sw_.lock);
    seen = sw_.state;
    returned = 1;
    vortel_spin_unlock_irqrestore(&sw_.lock);
  });
  ASSERT_TRUE(vmk_sim_wait_sleepers(1, 30000));
  EXPECT_EQ(vlx_transition_state(&sw_, 5, 0), 1);
  // The change woke the waiter (off the queue); once it has looked at the
  // word and queued itself again, it has not returned for a state outside
  // its set.
  ASSERT_TRUE(eventually([&] { return queued_waiters(&sw_.waiters) == 1; }));
  EXPECT_EQ(returned, 0);
  EXPECT_EQ(vlx_transition_state(&sw_, 3, 1, 5), 1);
  t.join();
  EXPECT_EQ(returned, 1);
  EXPECT_EQ(held, 1);
  EXPECT_EQ(seen, 3);
  // A word already in the set returns at once.
  vlx_wait_on_states(&sw_, 3);
  EXPECT_EQ(vortel_spin_is_locked(&sw_.lock), 0);
}

TEST_F(VlxStateTest, CountingIsUnclamped) {
  vlx_state_down(&sw_);
  EXPECT_EQ(state(), -1);
  vlx_state_up(&sw_);
  vlx_state_up(&sw_);
  EXPECT_EQ(state(), 1);
}
