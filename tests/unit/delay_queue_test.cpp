// Tests of the per-loop delay queue: due order, equal due times, the timers and their re-arming,
// the queue's lifetime.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <asio/io_context.hpp>

#include "support/case_print.hpp"
#include "support/delay_queue.hpp"

namespace support = fleetsim::support;

namespace {

using namespace std::chrono_literals;

// Records its id, and the time, when it is called.
struct Record {
  struct Log {
    std::vector<int> ids;
    std::vector<std::chrono::steady_clock::time_point> at;
  };
  int id;
  Log* log;
  void operator()() noexcept {
    log->ids.push_back(id);
    log->at.push_back(std::chrono::steady_clock::now());
  }
};
using Queue = support::DelayQueue<Record>;
using Clock = Queue::Clock;

// Ids in the order the queue must call them: by due time, then by push order.
std::vector<int> dueOrder(const std::vector<Clock::time_point>& due) {
  std::vector<int> ids(due.size());
  for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<int>(i);
  std::stable_sort(ids.begin(), ids.end(), [&](int a, int b) { return due[a] < due[b]; });
  return ids;
}

struct OrderCase {
  const char* name;
  std::vector<int> due_ms;  // from a time in the past, in push order
};

void PrintTo(const OrderCase& c, std::ostream* os) { ::fleetsim::testing::print_case(os, c.name); }

class DueOrder : public testing::TestWithParam<OrderCase> {};

TEST_P(DueOrder, CalledByDueTimeThenInPushOrder) {
  asio::io_context io;
  Queue queue(io.get_executor());
  Record::Log log;
  const Clock::time_point base = Clock::now() - 1h;
  std::vector<Clock::time_point> due;
  for (int ms : GetParam().due_ms) {
    due.push_back(base + std::chrono::milliseconds(ms));
    queue.push(due.back(), Record{static_cast<int>(due.size()) - 1, &log});
  }
  EXPECT_TRUE(log.ids.empty());  // only the loop calls them
  io.run();
  EXPECT_EQ(log.ids, dueOrder(due));
  EXPECT_TRUE(queue.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DueOrder,
    testing::Values(OrderCase{"one", {0}}, OrderCase{"ascending", {0, 1000, 2000, 3000}},
                    OrderCase{"descending", {3000, 2000, 1000, 0}},
                    OrderCase{"scrambled_seconds", {2000, 0, 3000, 1000, 9000, 4000}},
                    OrderCase{"all_equal", {5000, 5000, 5000, 5000, 5000}},
                    OrderCase{"equal_runs_interleaved", {2000, 1000, 2000, 1000, 3000, 1000, 2000}},
                    OrderCase{"a_nanosecond_apart", {1, 0, 1, 0}}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// Many items, many of them due at the same instant: the heap keeps both
// orders over its whole depth, and gives its memory back once drained.
TEST(DelayQueue, ManyItemsKeepDueAndPushOrder) {
  asio::io_context io;
  Queue queue(io.get_executor());
  Record::Log log;
  std::mt19937 random(42);
  const Clock::time_point base = Clock::now() - 1h;
  std::vector<Clock::time_point> due;
  const int n = 100000;
  for (int i = 0; i < n; ++i) {
    due.push_back(base + std::chrono::seconds(random() % 10) +
                  std::chrono::milliseconds(random() % 3));
    queue.push(due.back(), Record{i, &log});
  }
  EXPECT_EQ(queue.size(), static_cast<std::size_t>(n));
  io.run();
  EXPECT_EQ(log.ids, dueOrder(due));
  EXPECT_TRUE(queue.empty());
}

// A burst drained down to a few items that wait on: the table of waiting
// items shrinks under them, and they are still called, in order, as
// themselves.
TEST(DelayQueue, ItemsLeftAfterABurstKeepTheirOrder) {
  asio::io_context io;
  Queue queue(io.get_executor());
  Record::Log log;
  std::mt19937 random(7);
  const Clock::time_point now = Clock::now();
  std::vector<Clock::time_point> due;
  for (int i = 0; i < 6000; ++i) {
    const bool later = i % 20 == 0;  // 300 that wait on
    due.push_back(later ? now + 30ms + std::chrono::microseconds(random() % 30000)
                        : now - 1h + std::chrono::milliseconds(random() % 1000));
    queue.push(due.back(), Record{i, &log});
  }
  io.run();
  EXPECT_EQ(log.ids, dueOrder(due));
  EXPECT_TRUE(queue.empty());
}

// An item due later is not called before its time, and the queue waits for
// it on the loop with no other work to do.
TEST(DelayQueue, WaitsForAnItemDueLater) {
  asio::io_context io;
  Queue queue(io.get_executor());
  Record::Log log;
  const Clock::time_point soon = Clock::now() + 30ms;
  queue.push(soon, Record{1, &log});
  queue.push(Clock::now() - 1s, Record{0, &log});
  for (int turns = 0; log.ids.empty() && turns < 10; ++turns) io.run_one_for(10s);
  EXPECT_EQ(log.ids, std::vector<int>{0});
  EXPECT_EQ(queue.armed_for(), soon);
  io.run();  // returns once nothing waits
  EXPECT_EQ(log.ids, (std::vector<int>{0, 1}));
  ASSERT_EQ(log.at.size(), 2u);
  EXPECT_GE(log.at[1], soon);
  EXPECT_EQ(queue.armed_for(), Clock::time_point::max());
}

// An item earlier than the one the timer waits for moves the timer: it is
// called without waiting for the later one, which stays queued, armed again.
TEST(DelayQueue, TimerRearmedForAnEarlierItem) {
  asio::io_context io;
  Queue queue(io.get_executor());
  Record::Log log;
  const Clock::time_point far = Clock::now() + 24h;
  queue.push(far, Record{0, &log});
  io.poll();
  EXPECT_EQ(queue.armed_for(), far);

  const Clock::time_point near = Clock::now() + 10ms;
  queue.push(near, Record{1, &log});
  EXPECT_EQ(queue.armed_for(), near);
  queue.push(near + 1h, Record{2, &log});  // later than the armed time: no change
  EXPECT_EQ(queue.armed_for(), near);
  // Bounded: without the re-arming nothing would be due for a day.
  for (int turns = 0; log.ids.empty() && turns < 10; ++turns) io.run_one_for(10s);
  EXPECT_EQ(log.ids, std::vector<int>{1});
  EXPECT_EQ(queue.size(), 2u);
  EXPECT_EQ(queue.armed_for(), near + 1h);
  EXPECT_EQ(queue.next_due(), near + 1h);
}

// Items still to come, pushed in an order that moves both the wait for the
// earliest one and the wait for the next after it: each is called in due
// order and not before its time, and nothing waits once all are called.
TEST(DelayQueue, ItemsToComeCalledOnTimeWhileBothWaitsMove) {
  asio::io_context io;
  Queue queue(io.get_executor());
  Record::Log log;
  const Clock::time_point base = Clock::now();
  std::vector<Clock::time_point> due;
  for (int ms : {40, 80, 20, 60, 10, 30, 30, 70}) {
    due.push_back(base + std::chrono::milliseconds(ms));
    queue.push(due.back(), Record{static_cast<int>(due.size()) - 1, &log});
    EXPECT_EQ(queue.armed_for(), *std::min_element(due.begin(), due.end()));
  }
  io.run();  // returns once nothing waits
  ASSERT_EQ(log.ids, dueOrder(due));
  for (std::size_t i = 0; i < log.ids.size(); ++i) {
    EXPECT_GE(log.at[i], due[static_cast<std::size_t>(log.ids[i])]) << "item " << log.ids[i];
  }
  EXPECT_EQ(queue.armed_for(), Clock::time_point::max());
}

// Items that push new ones while the queue serves (a reply sent that
// queues another): a new item already due is called in the same round in its
// place by due time, a later one waits for the timer armed after the round.
struct Chain {
  int id;
  std::vector<int>* calls;
  support::DelayQueue<Chain>* queue;
  std::vector<std::pair<Clock::time_point, int>> then;  // pushed when called
  void operator()() noexcept {
    calls->push_back(id);
    for (auto& [due, next] : then) queue->push(due, Chain{next, calls, queue, {}});
  }
};

TEST(DelayQueue, NewItemsWhileServing) {
  asio::io_context io;
  support::DelayQueue<Chain> queue(io.get_executor());
  std::vector<int> calls;
  const Clock::time_point base = Clock::now() - 1h;
  const Clock::time_point later = Clock::now() + 20ms;
  queue.push(base + 3s, Chain{3, &calls, &queue, {}});
  queue.push(base + 1s,
             Chain{1, &calls, &queue, {{base + 2s, 2}, {later, 5}, {base, 0}, {base + 3s, 4}}});
  io.poll();
  // 0 was pushed due before 1 itself, so it comes next, not first; 4 is due
  // with 3 and was pushed after it.
  EXPECT_EQ(calls, (std::vector<int>{1, 0, 2, 3, 4}));
  EXPECT_EQ(queue.size(), 1u);
  EXPECT_EQ(queue.armed_for(), later);
  io.run();
  EXPECT_EQ(calls, (std::vector<int>{1, 0, 2, 3, 4, 5}));
}

// Its `alive` tells whether the item still exists.
struct Counted {
  std::shared_ptr<int> alive = std::make_shared<int>(0);
  bool* called;
  void operator()() noexcept { *called = true; }
};

// One queue per loop: the same for every call on one loop, another for
// another loop, and gone with its loop, its waiting items dropped uncalled;
// a loop made later (at the same address or not) starts with an empty one.
TEST(DelayQueue, OnePerLoopGoneWithItsLoop) {
  bool called = false;
  std::weak_ptr<int> item;
  std::optional<asio::io_context> io(std::in_place);
  {
    auto& queue = support::DelayQueue<Counted>::of(io->get_executor());
    EXPECT_EQ(&queue, &support::DelayQueue<Counted>::of(io->get_executor()));
    asio::io_context other;
    EXPECT_NE(&queue, &support::DelayQueue<Counted>::of(other.get_executor()));
    Counted c{std::make_shared<int>(0), &called};
    item = c.alive;
    queue.push(Clock::now() + 1h, std::move(c));
    io->poll();
    EXPECT_EQ(queue.size(), 1u);
  }
  EXPECT_FALSE(item.expired());
  io.reset();
  EXPECT_TRUE(item.expired());
  EXPECT_FALSE(called);

  io.emplace();
  EXPECT_TRUE(support::DelayQueue<Counted>::of(io->get_executor()).empty());
  io->poll();
  EXPECT_FALSE(called);
}

}  // namespace
