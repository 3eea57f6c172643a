// The daemon's runtime: one io_context run by a pool of threads for I/O,
// timers and coroutine tasks, a separate pool for blocking work that a task
// awaits, and the few primitives Asio lacks: an asynchronous mutex, a bounded
// broadcast channel whose slow receivers learn how much they missed, a
// notifier that keeps one permit, an end flag, a watch cell, a set-once cell, and sleeps
// through an injected clock so tests move time by hand.
//
// Every primitive may be used from any thread. A waiting task is resumed on
// its own executor, never inside the call that woke it. Waits cannot be
// cancelled, except a broadcast receive, an end flag's wait and a notifier's cancellable wait (so
// that they can lose a "first of" wait); a waiter still queued when its primitive is destroyed is dropped
// (its coroutine frame is destroyed without resuming).
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace holvan {

template <typename T = void>
using Task = asio::awaitable<T>;

// ---------------------------------------------------------------------------
// Waiters: a parked continuation, completed at most once, outside any lock.

namespace rt_detail {

struct Waiter {
  virtual ~Waiter() = default;
  virtual void complete() = 0;
  // Names a wait that may be cancelled, so its queue can find it again.
  const void* tag = nullptr;
};

// Resumes an Asio completion handler on its own executor, keeping that
// executor's context busy while the handler is parked.
template <typename Handler>
struct HandlerWaiter final : Waiter {
  explicit HandlerWaiter(Handler h)
      : handler(std::move(h)),
        work(asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked)) {}
  void complete() override {
    asio::post(work, [h = std::move(handler)]() mutable { std::move(h)(); });
  }
  Handler handler;
  std::decay_t<decltype(asio::prefer(std::declval<asio::associated_executor_t<Handler>>(),
                                     asio::execution::outstanding_work.tracked))>
      work;
};

// A thread blocked until completed (for callers on the blocking pool). The
// waiting thread keeps its own share of the signal, since the queue may drop
// the waiter as soon as it has completed it.
struct BlockingSignal {
  void wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return done; });
  }
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
};

struct BlockingWaiter final : Waiter {
  explicit BlockingWaiter(std::shared_ptr<BlockingSignal> s) : signal(std::move(s)) {}
  void complete() override {
    std::lock_guard lock(signal->mu);
    signal->done = true;
    signal->cv.notify_all();
  }
  std::shared_ptr<BlockingSignal> signal;
};

// Parks the awaiting coroutine: `park` takes the waiter (moving it into a
// queue) under the caller's conditions, or leaves it and returns false when
// the wait is not needed after all; the waiter is then completed at once.
template <typename Park>
Task<> park_until_woken(Park park) {
  return asio::async_initiate<const asio::use_awaitable_t<>, void()>(
      [park = std::move(park)](auto handler) mutable {
        std::unique_ptr<Waiter> w = std::make_unique<HandlerWaiter<decltype(handler)>>(std::move(handler));
        if (!park(w)) w->complete();
      },
      asio::use_awaitable);
}

// The same, for a wait that the awaiting operation's cancellation slot may
// cancel (the losing branch of a "first of" wait): `unpark(tag)` takes the
// waiter back out of its queue when it is still there, and it is completed
// at once. A cancellation that comes after the wake-up changes nothing. The
// slot is emitted and cleared on the task's executor, so the task must run
// on a strand when its io_context has several threads.
template <typename Park, typename Unpark>
Task<> park_until_woken_or_cancelled(Park park, Unpark unpark) {
  return asio::async_initiate<const asio::use_awaitable_t<>, void()>(
      [park = std::move(park), unpark = std::move(unpark)](auto handler) mutable {
        auto slot = asio::get_associated_cancellation_slot(handler);
        // Held by the slot's handler, so no other wait can reuse its address meanwhile.
        auto tag = std::make_shared<char>();
        std::unique_ptr<Waiter> w = std::make_unique<HandlerWaiter<decltype(handler)>>(std::move(handler));
        w->tag = tag.get();
        if (slot.is_connected()) {
          slot.assign([unpark, tag](asio::cancellation_type) mutable {
            if (std::unique_ptr<Waiter> back = unpark(static_cast<const void*>(tag.get()))) back->complete();
          });
        }
        if (!park(w)) w->complete();
      },
      asio::use_awaitable);
}

}  // namespace rt_detail

// ---------------------------------------------------------------------------
// Runtime

class Runtime {
 public:
  // `io_threads` run the io_context; `blocking_threads` run blocking work.
  explicit Runtime(size_t io_threads = 2, size_t blocking_threads = 4);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }
  asio::thread_pool& blocking_pool() { return blocking_; }

  // Starts a task detached.
  template <typename T>
  void spawn(Task<T> task) {
    asio::co_spawn(io_, std::move(task), asio::detached);
  }

  // Runs a task to its end from outside the runtime (tests, the command line)
  // and returns its value.
  template <typename T>
  T block_on(Task<T> task);

  // Stops the io threads and the blocking pool and joins them.
  void shutdown();
  // The same, waiting at most `limit` for the threads to end. False when
  // some still run then (a blocking job that does not end): they are left
  // running, and the runtime must outlive them (see abandon).
  bool shutdown_within(std::chrono::milliseconds limit);

  // Keeps a runtime whose threads were left running for the rest of the
  // process: its work may still use the pool, the io_context and the tasks'
  // frames, so none of it may be freed.
  static void abandon(std::unique_ptr<Runtime> runtime);
  // True once a runtime was abandoned in this process.
  static bool any_abandoned();

 private:
  struct Joined {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  void stop_all();

  asio::io_context io_;
  asio::thread_pool blocking_;
  std::optional<decltype(asio::prefer(std::declval<asio::io_context::executor_type>(),
                                      asio::execution::outstanding_work.tracked))>
      keep_alive_;
  std::vector<std::thread> threads_;
  bool stopped_ = false;
  // Set while a joiner thread waits for the threads of a bounded shutdown.
  std::shared_ptr<Joined> joined_;
};

// Runs a task to its end on `ex` from a thread outside it (a blocking-pool
// job, a test) and returns its value. Never from a thread that runs `ex`:
// the wait would hold up the task it waits for.
template <typename T>
T block_on(asio::any_io_executor ex, Task<T> task) {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::exception_ptr error;
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
  asio::co_spawn(ex, std::move(task), [&](std::exception_ptr e, auto... v) {
    std::lock_guard lock(mu);
    error = e;
    if constexpr (!std::is_void_v<T>) {
      if (!e) value.emplace(std::move(v)...);
    }
    done = true;
    cv.notify_all();
  });
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return done; });
  if (error) std::rethrow_exception(error);
  if constexpr (!std::is_void_v<T>) return std::move(*value);
}

template <typename T>
T Runtime::block_on(Task<T> task) {
  return holvan::block_on(executor(), std::move(task));
}

// Runs `fn` on the blocking pool and resumes the awaiting task with its result
// on the task's own executor: the runtime's form of block-in-place. `fn` must
// not throw.
template <typename F>
auto run_blocking(asio::thread_pool& pool, F fn) -> Task<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
        [&pool, fn = std::move(fn)](auto handler) mutable {
          auto w = std::make_shared<rt_detail::HandlerWaiter<decltype(handler)>>(std::move(handler));
          asio::post(pool, [fn = std::move(fn), w]() mutable {
            fn();
            w->complete();
          });
        },
        asio::use_awaitable);
  } else {
    std::optional<R> out;
    co_await asio::async_initiate<const asio::use_awaitable_t<>, void()>(
        [&pool, &out, fn = std::move(fn)](auto handler) mutable {
          auto w = std::make_shared<rt_detail::HandlerWaiter<decltype(handler)>>(std::move(handler));
          asio::post(pool, [fn = std::move(fn), w, &out]() mutable {
            out.emplace(fn());
            w->complete();
          });
        },
        asio::use_awaitable);
    co_return std::move(*out);
  }
}

// ---------------------------------------------------------------------------
// AsyncMutex: guards no data of its own and may be held across waits. Fair:
// waiters take it in the order they asked.

class AsyncMutex;

class AsyncLockGuard {
 public:
  AsyncLockGuard() = default;
  explicit AsyncLockGuard(AsyncMutex* m) : m_(m) {}
  AsyncLockGuard(AsyncLockGuard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
  AsyncLockGuard& operator=(AsyncLockGuard&& o) noexcept;
  ~AsyncLockGuard() { unlock(); }
  bool owns_lock() const { return m_ != nullptr; }
  void unlock();

 private:
  AsyncMutex* m_ = nullptr;
};

class AsyncMutex {
 public:
  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Taken on the io side only: a blocking-pool thread that waited for a lock
  // held by a task awaiting the pool could leave that task without a thread.
  Task<AsyncLockGuard> lock();
  std::optional<AsyncLockGuard> try_lock();
  bool locked() const;
  // Tasks queued for the lock.
  size_t waiting() const;

 private:
  friend class AsyncLockGuard;
  // True when taken at once; otherwise the waiter is queued and is handed the lock.
  bool acquire_or_queue(std::unique_ptr<rt_detail::Waiter>& w);
  void release();
  mutable std::mutex mu_;
  bool locked_ = false;
  std::deque<std::unique_ptr<rt_detail::Waiter>> waiters_;
};

// ---------------------------------------------------------------------------
// Notifier: notify() wakes every task waiting now; when none waits it keeps
// one permit, which the next wait takes at once. Permits do not add up.

class Notifier {
 public:
  void notify();
  // Wakes the tasks waiting now and keeps no permit for a later wait.
  void wake_waiting();
  Task<> wait();
  // The same wait, which the losing branch of a "first of" wait on a strand
  // may cancel; it then ends without taking a permit.
  Task<> wait_cancellable();
  void wait_blocking();
  // Takes the permit when there is one.
  bool try_take();
  size_t waiting() const;

 private:
  bool take_or_queue(std::unique_ptr<rt_detail::Waiter>& w);
  mutable std::mutex mu_;
  bool permit_ = false;
  std::vector<std::unique_ptr<rt_detail::Waiter>> waiters_;
};

// ---------------------------------------------------------------------------
// End flag: set once and stays set. A wait ends at once when it is set, and
// may lose a "first of" wait on a strand. Being a state, not a message, an end
// given while nobody waits, or taken by a wait that lost its race, is seen by
// every later wait. (Asio's buffered channel cannot stand in: after a waiting
// receive is cancelled it refuses the next try_send, and the end is lost.)

class EndFlag {
 public:
  void set();
  bool is_set() const { return set_.load(std::memory_order_acquire); }
  // Returns when the flag is set, or when the wait is cancelled.
  Task<> wait();

 private:
  // The flag is read and a waiter queued under one lock: a set between a
  // waiter's look and its queueing would otherwise wake the others only.
  std::mutex mu_;
  std::atomic<bool> set_{false};
  std::vector<std::unique_ptr<rt_detail::Waiter>> waiters_;
};

// ---------------------------------------------------------------------------
// Broadcast channel: every receiver sees every item sent after it subscribed,
// as long as it keeps within `capacity` items of the sender; one that falls
// further behind loses the oldest items and is told how many.

template <typename T>
struct Received {
  enum class Kind : uint8_t { value, lagged, closed, empty };
  Kind kind = Kind::empty;
  std::optional<T> value;  // kind value
  uint64_t missed = 0;     // kind lagged
};

template <typename T>
class BroadcastReceiver;

template <typename T>
class BroadcastChannel {
 public:
  explicit BroadcastChannel(size_t capacity) : s_(std::make_shared<State>(capacity)) {}
  ~BroadcastChannel() { close(); }
  BroadcastChannel(const BroadcastChannel&) = delete;
  BroadcastChannel& operator=(const BroadcastChannel&) = delete;

  // Sends to every receiver; false (and the item dropped) when none is subscribed.
  bool send(T value);
  BroadcastReceiver<T> subscribe();
  size_t receiver_count() const;
  size_t capacity() const { return s_->capacity; }
  // Receivers then read what is buffered and after it see `closed`.
  void close();

 private:
  friend class BroadcastReceiver<T>;
  struct State {
    explicit State(size_t cap) : capacity(cap == 0 ? 1 : cap) {}
    const size_t capacity;
    mutable std::mutex mu;
    std::deque<T> items;     // the newest `capacity` items
    uint64_t first_seq = 0;  // sequence number of items.front()
    uint64_t next_seq = 0;   // sequence number of the next item sent
    size_t receivers = 0;
    bool closed = false;
    std::vector<std::unique_ptr<rt_detail::Waiter>> waiters;
  };
  static void wake(State& s, std::unique_lock<std::mutex>& lock) {
    auto ws = std::move(s.waiters);
    s.waiters.clear();
    lock.unlock();
    for (auto& w : ws) w->complete();
  }
  std::shared_ptr<State> s_;
};

template <typename T>
class BroadcastReceiver {
 public:
  BroadcastReceiver() = default;
  BroadcastReceiver(BroadcastReceiver&& o) noexcept : s_(std::move(o.s_)), next_(o.next_) {}
  BroadcastReceiver& operator=(BroadcastReceiver&& o) noexcept {
    reset();
    s_ = std::move(o.s_);
    next_ = o.next_;
    return *this;
  }
  ~BroadcastReceiver() { reset(); }

  // The next item, or how many were lost (after which reading goes on with
  // the oldest item kept), or `closed`, or `empty` when nothing is there yet.
  Received<T> try_recv();
  // Waits for an item, a loss or the close. May be cancelled (a "first of"
  // wait on a strand): it then throws operation_aborted and takes nothing.
  Task<Received<T>> recv();

 private:
  friend class BroadcastChannel<T>;
  using State = typename BroadcastChannel<T>::State;
  BroadcastReceiver(std::shared_ptr<State> s, uint64_t next) : s_(std::move(s)), next_(next) {}
  Received<T> take_locked(State& s);
  void reset() {
    if (!s_) return;
    std::lock_guard lock(s_->mu);
    --s_->receivers;
    s_.reset();
  }
  std::shared_ptr<State> s_;
  uint64_t next_ = 0;
};

template <typename T>
bool BroadcastChannel<T>::send(T value) {
  std::unique_lock lock(s_->mu);
  if (s_->closed || s_->receivers == 0) return false;
  s_->items.push_back(std::move(value));
  ++s_->next_seq;
  if (s_->items.size() > s_->capacity) {
    s_->items.pop_front();
    ++s_->first_seq;
  }
  wake(*s_, lock);
  return true;
}

template <typename T>
BroadcastReceiver<T> BroadcastChannel<T>::subscribe() {
  std::lock_guard lock(s_->mu);
  ++s_->receivers;
  return BroadcastReceiver<T>(s_, s_->next_seq);
}

template <typename T>
size_t BroadcastChannel<T>::receiver_count() const {
  std::lock_guard lock(s_->mu);
  return s_->receivers;
}

template <typename T>
void BroadcastChannel<T>::close() {
  std::unique_lock lock(s_->mu);
  if (s_->closed) return;
  s_->closed = true;
  wake(*s_, lock);
}

template <typename T>
Received<T> BroadcastReceiver<T>::take_locked(State& s) {
  Received<T> out;
  if (next_ < s.first_seq) {
    out.kind = Received<T>::Kind::lagged;
    out.missed = s.first_seq - next_;
    next_ = s.first_seq;
  } else if (next_ < s.next_seq) {
    out.kind = Received<T>::Kind::value;
    out.value.emplace(s.items[static_cast<size_t>(next_ - s.first_seq)]);
    ++next_;
  } else if (s.closed) {
    out.kind = Received<T>::Kind::closed;
  }
  return out;
}

template <typename T>
Received<T> BroadcastReceiver<T>::try_recv() {
  if (!s_) return {Received<T>::Kind::closed, std::nullopt, 0};
  std::lock_guard lock(s_->mu);
  return take_locked(*s_);
}

template <typename T>
Task<Received<T>> BroadcastReceiver<T>::recv() {
  if (!s_) co_return Received<T>{Received<T>::Kind::closed, std::nullopt, 0};
  for (;;) {
    Received<T> got;
    // Named, not temporaries of the co_await (GCC 12 may destroy those twice).
    auto park = [this, &got](std::unique_ptr<rt_detail::Waiter>& w) {
      std::lock_guard lock(s_->mu);
      got = take_locked(*s_);
      if (got.kind != Received<T>::Kind::empty) return false;
      s_->waiters.push_back(std::move(w));
      return true;
    };
    auto unpark = [s = s_](const void* tag) -> std::unique_ptr<rt_detail::Waiter> {
      std::lock_guard lock(s->mu);
      for (auto it = s->waiters.begin(); it != s->waiters.end(); ++it)
        if ((*it)->tag == tag) {
          std::unique_ptr<rt_detail::Waiter> w = std::move(*it);
          s->waiters.erase(it);
          return w;
        }
      return nullptr;
    };
    co_await rt_detail::park_until_woken_or_cancelled(park, unpark);
    if (got.kind != Received<T>::Kind::empty) co_return got;
    asio::cancellation_state cancel = co_await asio::this_coro::cancellation_state;
    if (cancel.cancelled() != asio::cancellation_type::none) throw asio::system_error(asio::error::operation_aborted);
  }
}

// ---------------------------------------------------------------------------
// Watch cell: one current value; watchers wait until it changes.

template <typename T>
class WatchCell {
 public:
  explicit WatchCell(T initial = T{}) : value_(std::move(initial)) {}
  T get() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  // The value and its version, which counts the sets.
  std::pair<T, uint64_t> get_versioned() const {
    std::lock_guard lock(mu_);
    return {value_, version_};
  }
  void set(T value) {
    std::unique_lock lock(mu_);
    value_ = std::move(value);
    ++version_;
    auto ws = std::move(waiters_);
    waiters_.clear();
    lock.unlock();
    for (auto& w : ws) w->complete();
  }
  // Waits until the version differs from `seen`; returns the value and its version.
  Task<std::pair<T, uint64_t>> changed(uint64_t seen) {
    for (;;) {
      std::optional<std::pair<T, uint64_t>> got;
      co_await rt_detail::park_until_woken([this, seen, &got](std::unique_ptr<rt_detail::Waiter>& w) {
        std::lock_guard lock(mu_);
        if (version_ != seen) {
          got.emplace(value_, version_);
          return false;
        }
        waiters_.push_back(std::move(w));
        return true;
      });
      if (got) co_return std::move(*got);
    }
  }

 private:
  mutable std::mutex mu_;
  T value_;
  uint64_t version_ = 0;
  std::vector<std::unique_ptr<rt_detail::Waiter>> waiters_;
};

// ---------------------------------------------------------------------------
// Set-once cell: filled at most once; a second offer is released and the
// first value kept. A filled value never moves, so the pointer get() gives
// stays valid as long as the cell.

template <typename T>
class OnceCell {
 public:
  OnceCell() = default;
  OnceCell(const OnceCell&) = delete;
  OnceCell& operator=(const OnceCell&) = delete;
  // True when this call filled the cell.
  bool set(T value) {
    std::lock_guard lock(mu_);
    if (filled_.load(std::memory_order_relaxed)) return false;
    value_.emplace(std::move(value));
    filled_.store(true, std::memory_order_release);
    return true;
  }
  const T* get() const { return filled_.load(std::memory_order_acquire) ? &*value_ : nullptr; }
  bool filled() const { return filled_.load(std::memory_order_acquire); }

 private:
  std::mutex mu_;
  std::atomic<bool> filled_{false};
  std::optional<T> value_;
};

// ---------------------------------------------------------------------------
// Task clock: the time and the sleeps of tasks, so tests drive time by hand.

// An armed callback of a clock; cancel() before it ran keeps it from running
// and lets go of it.
class ClockAlarm {
 public:
  virtual ~ClockAlarm() = default;
  virtual void cancel() = 0;
};

class TaskClock {
 public:
  virtual ~TaskClock() = default;
  virtual uint64_t now_ms() const = 0;
  virtual Task<> sleep_ms(uint64_t ms) = 0;
  // Runs `fn` once `ms` have passed, on `ex` or on the thread that moves the
  // clock. Unlike a sleep it can be called off, so a deadline that was met
  // leaves nothing waiting behind it.
  virtual std::shared_ptr<ClockAlarm> call_after(asio::any_io_executor ex, uint64_t ms, std::function<void()> fn) = 0;
};

// Wall-clock time, steady-clock sleeps on the awaiting task's executor.
class SystemTaskClock final : public TaskClock {
 public:
  uint64_t now_ms() const override;
  Task<> sleep_ms(uint64_t ms) override;
  std::shared_ptr<ClockAlarm> call_after(asio::any_io_executor ex, uint64_t ms, std::function<void()> fn) override;
  static SystemTaskClock& instance();
};

// Time moves only by advance(); sleepers whose end has come are woken then.
class ManualTaskClock final : public TaskClock {
 public:
  explicit ManualTaskClock(uint64_t start_ms = 0) : now_(start_ms) {}
  uint64_t now_ms() const override;
  Task<> sleep_ms(uint64_t ms) override;
  std::shared_ptr<ClockAlarm> call_after(asio::any_io_executor ex, uint64_t ms, std::function<void()> fn) override;
  void advance(uint64_t ms);
  // Tasks sleeping and alarms armed now (so a test can wait until a task
  // has gone to sleep or armed its deadline).
  size_t sleepers() const;
  // Sleeps and alarms begun so far, so a test can tell a task that went back
  // to sleep from one that never woke.
  uint64_t waits_begun() const;

 private:
  class Alarm;
  mutable std::mutex mu_;
  uint64_t now_;
  uint64_t begun_ = 0;
  std::vector<std::pair<uint64_t, std::unique_ptr<rt_detail::Waiter>>> sleepers_;
  uint64_t next_alarm_ = 0;
  struct Armed {
    uint64_t due;
    uint64_t id;
    std::function<void()> fn;
  };
  std::vector<Armed> alarms_;
};

}  // namespace holvan
