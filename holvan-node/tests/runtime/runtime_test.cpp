// The runtime's primitives under real threads: mutual exclusion and fairness
// of the async mutex, the notifier's one permit, the broadcast channel's
// losses, close and cancelled receives, the end flag, the watch and set-once cells,
// blocking work, manual time, and a shutdown that leaves a stuck job behind.
#include "async_test_util.hpp"
#include "runtime/runtime.hpp"
#include "runtime/time_limit.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <vector>

using namespace holvan;
using holvan::testing::eventually;

TEST(AsyncMutex, ExcludesAcrossWaitsAndHandsOverInOrder) {
  Runtime rt(4, 2);
  AsyncMutex m;
  std::vector<int> order;
  std::mutex order_mu;
  int inside = 0, max_inside = 0;

  auto held = m.try_lock();
  ASSERT_TRUE(held);
  EXPECT_FALSE(m.try_lock()) << "taken";
  std::atomic<int> done{0};
  for (int i = 0; i < 5; ++i) {
    // Coroutine lambdas take what they use as parameters: captures would die
    // with the temporary lambda while the task still runs.
    rt.spawn([](Runtime& rt, AsyncMutex& m, std::mutex& order_mu, std::vector<int>& order, int& inside,
                int& max_inside, std::atomic<int>& done, int i) -> Task<> {
      auto g = co_await m.lock();
      {
        std::lock_guard l(order_mu);
        order.push_back(i);
        max_inside = std::max(max_inside, ++inside);
      }
      // Hold across a wait on the blocking pool.
      co_await run_blocking(rt.blocking_pool(), [] { std::this_thread::sleep_for(std::chrono::milliseconds(2)); });
      {
        std::lock_guard l(order_mu);
        --inside;
      }
      ++done;
    }(rt, m, order_mu, order, inside, max_inside, done, i));
    // Each task is queued before the next one starts, so the order is known.
    ASSERT_TRUE(eventually([&] { return m.waiting() == static_cast<size_t>(i + 1); }));
  }
  held->unlock();
  ASSERT_TRUE(eventually([&] { return done == 5; }));
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(max_inside, 1);
  EXPECT_FALSE(m.locked());
}

TEST(Notifier, WakesEveryWaiterAndKeepsOnePermit) {
  Runtime rt(2, 1);
  Notifier n;
  // No waiter: one permit is kept, and permits do not add up.
  n.notify();
  n.notify();
  EXPECT_TRUE(n.try_take());
  EXPECT_FALSE(n.try_take());

  std::atomic<int> woken{0};
  for (int i = 0; i < 3; ++i) rt.spawn([](Notifier& n, std::atomic<int>& woken) -> Task<> {
      co_await n.wait();
      ++woken;
    }(n, woken));
  ASSERT_TRUE(eventually([&] { return n.waiting() == 3; }));
  n.notify();
  ASSERT_TRUE(eventually([&] { return woken == 3; }));
  EXPECT_FALSE(n.try_take()) << "waiters took the notification; no permit left";

  n.notify();
  rt.block_on(n.wait());  // takes the permit at once
  n.notify();
  n.wait_blocking();
}

TEST(BroadcastChannel, SlowReceiversLearnHowManyTheyLost) {
  BroadcastChannel<int> ch(4);
  EXPECT_FALSE(ch.send(0)) << "no receiver: the send fails and the item is dropped";
  auto fast = ch.subscribe();
  auto slow = ch.subscribe();
  EXPECT_EQ(ch.receiver_count(), 2u);
  for (int i = 1; i <= 6; ++i) {
    ASSERT_TRUE(ch.send(i));
    if (i <= 2) {
      auto r = fast.try_recv();
      ASSERT_EQ(r.kind, Received<int>::Kind::value);
      EXPECT_EQ(*r.value, i);
    }
  }
  // slow saw nothing of 1..6 and the channel keeps 4: it lost 1 and 2.
  auto r = slow.try_recv();
  ASSERT_EQ(r.kind, Received<int>::Kind::lagged);
  EXPECT_EQ(r.missed, 2u);
  for (int want = 3; want <= 6; ++want) {
    r = slow.try_recv();
    ASSERT_EQ(r.kind, Received<int>::Kind::value);
    EXPECT_EQ(*r.value, want);
  }
  EXPECT_EQ(slow.try_recv().kind, Received<int>::Kind::empty);
  // fast read 1 and 2 in time and misses nothing.
  for (int want = 3; want <= 6; ++want) EXPECT_EQ(*fast.try_recv().value, want);

  // A late subscriber sees only what comes after it.
  auto late = ch.subscribe();
  EXPECT_EQ(late.try_recv().kind, Received<int>::Kind::empty);
  { auto dropped = std::move(late); }
  EXPECT_EQ(ch.receiver_count(), 2u);

  ch.send(7);
  ch.close();
  EXPECT_FALSE(ch.send(8));
  EXPECT_EQ(*fast.try_recv().value, 7) << "buffered items are read before the close";
  EXPECT_EQ(fast.try_recv().kind, Received<int>::Kind::closed);
}

TEST(BroadcastChannel, WaitingReceiverWakesForItemsAndClose) {
  Runtime rt(2, 1);
  auto ch = std::make_unique<BroadcastChannel<std::string>>(8);
  auto rx = ch->subscribe();
  std::vector<std::string> got;
  std::atomic<bool> ended{false};
  rt.spawn([](BroadcastReceiver<std::string>& rx, std::vector<std::string>& got, std::atomic<bool>& ended) -> Task<> {
    for (;;) {
      auto r = co_await rx.recv();
      if (r.kind == Received<std::string>::Kind::closed) break;
      got.push_back(*r.value);
    }
    ended = true;
  }(rx, got, ended));
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ch->send("a");
  ch->send("b");
  ASSERT_TRUE(eventually([&] { return got.size() == 2; }));
  ch.reset();  // dropping the channel closes it
  ASSERT_TRUE(eventually([&] { return ended.load(); }));
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b"}));
}

// A subscriber waits for its next event or for something else, whichever
// comes first; when the other side wins, the receive must give way and take
// nothing, on a strand as the connections run.
TEST(BroadcastChannel, AReceiveThatLosesAFirstOfWaitTakesNothing) {
  using namespace asio::experimental::awaitable_operators;
  Runtime rt(4, 1);
  BroadcastChannel<int> ch(8);
  auto rx = ch.subscribe();
  auto strand = asio::make_strand(rt.executor());
  // The index of the branch that came first: 0 the receive, 1 the timer.
  auto race = [&](std::chrono::milliseconds timer) {
    auto wait = [&rx, timer]() -> Task<size_t> {
      asio::steady_timer other(co_await asio::this_coro::executor, timer);
      auto first = co_await (rx.recv() || other.async_wait(asio::use_awaitable));
      co_return first.index();
    };
    auto winner = asio::co_spawn(strand, wait, asio::use_future);
    if (winner.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      // The parked wait refers to this frame: end here rather than return under it.
      std::fprintf(stderr, "the wait hung on a receive that cannot give way\n");
      std::fflush(stderr);
      std::_Exit(1);
    }
    return winner.get();
  };
  for (int round = 0; round < 20; ++round) {
    EXPECT_EQ(race(std::chrono::milliseconds(1)), 1u);
    ASSERT_TRUE(ch.send(round));
    auto r = rx.try_recv();
    ASSERT_EQ(r.kind, Received<int>::Kind::value) << "the lost receive took the item";
    EXPECT_EQ(*r.value, round);
  }
  // With an item there the receive comes first, and the timer gives way.
  ASSERT_TRUE(ch.send(99));
  EXPECT_EQ(race(std::chrono::seconds(3600)), 0u);
}

// A watching session waits for its next event or for its connection's end;
// the end may come while no wait is parked, after many waits lost their race.
TEST(EndFlag, AnEndGivenBetweenWaitsIsSeenByTheNext) {
  using namespace asio::experimental::awaitable_operators;
  Runtime rt(4, 1);
  EndFlag end;
  auto strand = asio::make_strand(rt.executor());
  // The index of the branch that came first: 0 the end, 1 the timer.
  auto race = [&](std::chrono::milliseconds timer) {
    auto wait = [&end, timer]() -> Task<size_t> {
      asio::steady_timer other(co_await asio::this_coro::executor, timer);
      auto first = co_await (end.wait() || other.async_wait(asio::use_awaitable));
      co_return first.index();
    };
    auto winner = asio::co_spawn(strand, wait, asio::use_future);
    if (winner.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      std::fprintf(stderr, "the wait missed an end given between two waits\n");
      std::fflush(stderr);
      std::_Exit(1);
    }
    return winner.get();
  };
  for (int round = 0; round < 5; ++round) EXPECT_EQ(race(std::chrono::milliseconds(1)), 1u);
  end.set();
  EXPECT_EQ(race(std::chrono::seconds(3600)), 0u);
  EXPECT_EQ(race(std::chrono::seconds(3600)), 0u) << "the end stays given";

  // Given while a wait is parked, it wakes that wait.
  EndFlag later;
  auto parked = asio::co_spawn(strand, later.wait(), asio::use_future);
  later.set();
  EXPECT_EQ(parked.wait_for(std::chrono::seconds(20)), std::future_status::ready);
}

// Many tasks wait for one end (a teammate's gate, a shutdown) while it is
// given from another thread: each wait ends, also one that looked at the
// flag just before the end and queued itself just after.
TEST(EndFlag, AnEndGivenWhileManyComeToWaitEndsEveryWait) {
  Runtime rt(4, 1);
  constexpr int kWaiters = 8;
  for (int round = 0; round < 2000; ++round) {
    EndFlag end;
    std::vector<std::future<void>> waits;
    for (int i = 0; i < kWaiters; ++i) waits.push_back(asio::co_spawn(rt.executor(), end.wait(), asio::use_future));
    end.set();
    for (auto& w : waits) {
      if (w.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        std::fprintf(stderr, "round %d: a wait missed the end\n", round);
        std::fflush(stderr);
        std::_Exit(1);
      }
    }
  }
}

TEST(WatchCell, WatchersSeeEveryChangeAfterTheirVersion) {
  Runtime rt(2, 1);
  WatchCell<int> cell(1);
  auto [v0, ver0] = cell.get_versioned();
  EXPECT_EQ(v0, 1);
  std::atomic<int> seen{0};
  rt.spawn([](WatchCell<int>& cell, std::atomic<int>& seen, uint64_t ver0) -> Task<> {
    auto [v, ver] = co_await cell.changed(ver0);
    seen = v;
  }(cell, seen, ver0));
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(seen, 0);
  cell.set(5);
  ASSERT_TRUE(eventually([&] { return seen == 5; }));
  // A version already passed returns at once.
  auto [v, ver] = rt.block_on(cell.changed(ver0));
  EXPECT_EQ(v, 5);
  EXPECT_EQ(ver, ver0 + 1);
}

TEST(OnceCell, KeepsTheFirstValueAndReleasesLaterOffers) {
  OnceCell<std::shared_ptr<int>> cell;
  EXPECT_EQ(cell.get(), nullptr);
  auto first = std::make_shared<int>(1);
  auto second = std::make_shared<int>(2);
  std::weak_ptr<int> second_weak = second;
  EXPECT_TRUE(cell.set(first));
  EXPECT_FALSE(cell.set(std::move(second)));
  EXPECT_TRUE(second_weak.expired()) << "the offered value is released";
  ASSERT_NE(cell.get(), nullptr);
  EXPECT_EQ(**cell.get(), 1);
}

TEST(RunBlocking, ResultsComeBackToTheTask) {
  Runtime rt(1, 2);
  auto io_thread = rt.block_on([]() -> Task<std::thread::id> { co_return std::this_thread::get_id(); }());
  auto [value, blocking_thread, resumed] =
      rt.block_on([](Runtime& rt) -> Task<std::tuple<int, std::thread::id, std::thread::id>> {
        std::thread::id where;
        int v = co_await run_blocking(rt.blocking_pool(), [&] {
          where = std::this_thread::get_id();
          return 42;
        });
        co_return std::tuple{v, where, std::this_thread::get_id()};
      }(rt));
  EXPECT_EQ(value, 42);
  EXPECT_NE(blocking_thread, io_thread) << "blocking work leaves the io threads";
  EXPECT_EQ(resumed, io_thread) << "the task resumes on its own executor";
}

TEST(ManualTaskClock, SleepersWakeWhenTimeIsAdvancedPastTheirEnd) {
  Runtime rt(2, 1);
  ManualTaskClock clock(1000);
  std::atomic<int> woke{0};
  for (uint64_t ms : {100, 500}) rt.spawn([](ManualTaskClock& clock, std::atomic<int>& woke, uint64_t ms) -> Task<> {
      co_await clock.sleep_ms(ms);
      woke += static_cast<int>(ms);
    }(clock, woke, ms));
  ASSERT_TRUE(eventually([&] { return clock.sleepers() == 2; }));
  clock.advance(99);
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(woke, 0);
  clock.advance(1);
  ASSERT_TRUE(eventually([&] { return woke == 100; }));
  clock.advance(400);
  ASSERT_TRUE(eventually([&] { return woke == 600; }));
  EXPECT_EQ(clock.now_ms(), 1500u);
}

// Both clocks: an operation in time gives its value and leaves no alarm; one
// that does not end gives nothing at the limit and runs on until it is let go.
TEST(TimeLimit, ValueInTimeNothingAtTheLimit) {
  Runtime rt(2, 1);
  Notifier never;
  auto waits = [](Notifier& n) -> Task<int> {
    co_await n.wait();
    co_return 7;
  };
  auto at_once = []() -> Task<int> { co_return 5; };

  ManualTaskClock manual;
  EXPECT_EQ(rt.block_on(time_limit(manual, 1000, at_once())), std::optional<int>(5));
  EXPECT_EQ(manual.sleepers(), 0u);
  std::atomic<bool> timed_out{false};
  rt.spawn([](ManualTaskClock& clock, Task<int> op, std::atomic<bool>& timed_out) -> Task<> {
    auto got = co_await time_limit(clock, 1000, std::move(op));
    timed_out = !got.has_value();
  }(manual, waits(never), timed_out));
  ASSERT_TRUE(eventually([&] { return manual.sleepers() == 1; }));
  manual.advance(999);
  EXPECT_EQ(manual.sleepers(), 1u);
  manual.advance(1);
  ASSERT_TRUE(eventually([&] { return timed_out.load(); }));

  EXPECT_EQ(rt.block_on(time_limit(SystemTaskClock::instance(), 60000, at_once())), std::optional<int>(5));
  EXPECT_EQ(rt.block_on(time_limit(SystemTaskClock::instance(), 20, waits(never))), std::nullopt);
  never.notify();  // the abandoned waits end
}

TEST(Runtime, ABoundedShutdownLeavesAJobThatDoesNotEndBehind) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> running{false}, ended{false};
  {
    Runtime rt(2, 1);
    asio::post(rt.blocking_pool(), [&, released] {
      running = true;
      released.wait();
      ended = true;
    });
    ASSERT_TRUE(eventually([&] { return running.load(); }));
    EXPECT_FALSE(rt.shutdown_within(std::chrono::milliseconds(20)));
    EXPECT_FALSE(ended);
    release.set_value();
    // Destroying it now waits for the job instead of freeing the pool under it.
  }
  EXPECT_TRUE(ended);

  Runtime idle(2, 1);
  EXPECT_TRUE(idle.shutdown_within(std::chrono::seconds(20)));
}
