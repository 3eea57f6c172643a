/*
 * Runs the I/O threads and the blocking pool, and implements the waits that tasks park on. The
 * mutex, notifier, end flag and manual clock share one pattern: under their own lock they either
 * satisfy a wait at once or queue its waiter, and the waking side takes waiters out under that
 * lock but completes them after releasing it. Shutdown stops both pools before it joins any
 * thread. A bounded shutdown may give up and leave threads running, and the Runtime must then stay
 * alive, either in its destructor's wait or through abandon.
 */
#include "runtime/runtime.hpp"

#include <asio/steady_timer.hpp>
#include <chrono>

#include "clock.hpp"

namespace holvan {

// ---------------------------------------------------------------------------
// Runtime

Runtime::Runtime(size_t io_threads, size_t blocking_threads)
    : blocking_(blocking_threads == 0 ? 1 : blocking_threads),
      keep_alive_(asio::prefer(io_.get_executor(), asio::execution::outstanding_work.tracked)) {
  if (io_threads == 0) io_threads = 1;
  threads_.reserve(io_threads);
  // keep_alive_ already counts as outstanding work, so run() does not return while no task has
  // been spawned yet.
  for (size_t i = 0; i < io_threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() {
  shutdown();
  // A bounded shutdown that gave up: the threads may be running still, and
  // what they use is freed below, so wait for them after all.
  if (joined_) {
    std::unique_lock lock(joined_->mu);
    joined_->cv.wait(lock, [&] { return joined_->done; });
  }
}

void Runtime::stop_all() {
  stopped_ = true;
  keep_alive_.reset();
  // Dropping keep_alive_ alone would let run() go on until all pending work had ended; stop()
  // makes it return once the handlers now running are done.
  io_.stop();
  blocking_.stop();
}

void Runtime::shutdown() {
  // After a bounded shutdown that gave up, this returns without joining; the destructor then waits
  // on joined_ instead.
  if (stopped_) return;
  stop_all();
  for (auto& t : threads_) t.join();
  threads_.clear();
  blocking_.join();
}

bool Runtime::shutdown_within(std::chrono::milliseconds limit) {
  // A repeated call does not wait again: it gives true if the earlier shutdown joined everything,
  // and false once one gave up, even if the threads have ended since.
  if (stopped_) return !joined_;
  stop_all();
  // std::thread has no timed join: a thread of its own joins, and this one waits for it.
  auto joined = std::make_shared<Joined>();
  std::thread joiner([this, joined] {
    for (auto& t : threads_) t.join();
    blocking_.join();
    // The joiner uses the Runtime only before this point and holds its own share of the signal, so
    // the destructor may free the Runtime as soon as it sees done.
    std::lock_guard lock(joined->mu);
    joined->done = true;
    joined->cv.notify_all();
  });
  std::unique_lock lock(joined->mu);
  if (joined->cv.wait_for(lock, limit, [&] { return joined->done; })) {
    lock.unlock();
    joiner.join();
    threads_.clear();
    return true;
  }
  // threads_ is not cleared here, because the detached joiner still walks it.
  joined_ = std::move(joined);
  joiner.detach();
  return false;
}

namespace {

std::mutex abandoned_mu;
// Never freed, and reachable, so a leak checker does not count what it holds.
std::vector<std::unique_ptr<Runtime>>* abandoned_runtimes = nullptr;

}  // namespace

void Runtime::abandon(std::unique_ptr<Runtime> runtime) {
  std::lock_guard lock(abandoned_mu);
  if (!abandoned_runtimes) abandoned_runtimes = new std::vector<std::unique_ptr<Runtime>>();
  abandoned_runtimes->push_back(std::move(runtime));
}

bool Runtime::any_abandoned() {
  std::lock_guard lock(abandoned_mu);
  return abandoned_runtimes && !abandoned_runtimes->empty();
}

// ---------------------------------------------------------------------------
// AsyncMutex

AsyncLockGuard& AsyncLockGuard::operator=(AsyncLockGuard&& o) noexcept {
  if (this != &o) {
    // The lock held so far is released before the other is taken over; the self check keeps a
    // self-move from giving up its own lock.
    unlock();
    m_ = std::exchange(o.m_, nullptr);
  }
  return *this;
}

void AsyncLockGuard::unlock() {
  // m_ is cleared first, so a second unlock or the destructor does not release the mutex again.
  if (m_) std::exchange(m_, nullptr)->release();
}

bool AsyncMutex::acquire_or_queue(std::unique_ptr<rt_detail::Waiter>& w) {
  std::lock_guard lock(mu_);
  if (!locked_) {
    locked_ = true;
    return true;
  }
  waiters_.push_back(std::move(w));
  return false;
}

Task<AsyncLockGuard> AsyncMutex::lock() {
  // When this resumes, locked_ is already true on this task's behalf, set by acquire_or_queue or
  // left set by the release that woke it.
  co_await rt_detail::park_until_woken(
      [this](std::unique_ptr<rt_detail::Waiter>& w) { return !acquire_or_queue(w); });
  co_return AsyncLockGuard(this);
}

std::optional<AsyncLockGuard> AsyncMutex::try_lock() {
  std::lock_guard lock(mu_);
  if (locked_) return std::nullopt;
  locked_ = true;
  return AsyncLockGuard(this);
}

bool AsyncMutex::locked() const {
  std::lock_guard lock(mu_);
  return locked_;
}

size_t AsyncMutex::waiting() const {
  std::lock_guard lock(mu_);
  return waiters_.size();
}

void AsyncMutex::release() {
  std::unique_ptr<rt_detail::Waiter> next;
  {
    std::lock_guard lock(mu_);
    if (waiters_.empty()) {
      locked_ = false;
      return;
    }
    // The lock passes straight to the first waiter, so nobody can barge in.
    next = std::move(waiters_.front());
    // locked_ stays true during the handover. With B and C queued, a release wakes B, leaves C
    // first in line, and a try_lock in between still fails.
    waiters_.pop_front();
  }
  next->complete();
}

// ---------------------------------------------------------------------------
// Notifier

namespace {

// The queued waiter a cancelled wait left, when it is still queued.
std::unique_ptr<rt_detail::Waiter> take_tagged(std::vector<std::unique_ptr<rt_detail::Waiter>>& waiters,
                                               const void* tag) {
  // The caller holds the queue's lock. Finding nothing means a wake-up took the waiter first, so
  // the two sides cannot both complete it.
  for (auto it = waiters.begin(); it != waiters.end(); ++it) {
    if ((*it)->tag != tag) continue;
    std::unique_ptr<rt_detail::Waiter> back = std::move(*it);
    waiters.erase(it);
    return back;
  }
  return nullptr;
}

}  // namespace

void Notifier::notify() {
  std::vector<std::unique_ptr<rt_detail::Waiter>> ws;
  {
    std::lock_guard lock(mu_);
    // Either waiters are woken or a permit is kept, not both: two calls with nobody waiting let
    // one later wait through, and a call that woke three tasks leaves nothing for a fourth.
    if (waiters_.empty()) {
      permit_ = true;
      return;
    }
    ws = std::move(waiters_);
    waiters_.clear();
  }
  for (auto& w : ws) w->complete();
}

void Notifier::wake_waiting() {
  std::vector<std::unique_ptr<rt_detail::Waiter>> ws;
  {
    std::lock_guard lock(mu_);
    ws = std::move(waiters_);
    waiters_.clear();
  }
  for (auto& w : ws) w->complete();
}

bool Notifier::take_or_queue(std::unique_ptr<rt_detail::Waiter>& w) {
  std::lock_guard lock(mu_);
  if (permit_) {
    permit_ = false;
    return true;
  }
  waiters_.push_back(std::move(w));
  return false;
}

Task<> Notifier::wait() {
  co_await rt_detail::park_until_woken(
      [this](std::unique_ptr<rt_detail::Waiter>& w) { return !take_or_queue(w); });
}

Task<> Notifier::wait_cancellable() {
  auto park = [this](std::unique_ptr<rt_detail::Waiter>& w) { return !take_or_queue(w); };
  auto unpark = [this](const void* tag) -> std::unique_ptr<rt_detail::Waiter> {
    std::lock_guard lock(mu_);
    return take_tagged(waiters_, tag);
  };
  co_await rt_detail::park_until_woken_or_cancelled(park, unpark);
}

void Notifier::wait_blocking() {
  auto signal = std::make_shared<rt_detail::BlockingSignal>();
  std::unique_ptr<rt_detail::Waiter> w = std::make_unique<rt_detail::BlockingWaiter>(signal);
  if (take_or_queue(w)) return;
  signal->wait();
}

bool Notifier::try_take() {
  std::lock_guard lock(mu_);
  return std::exchange(permit_, false);
}

size_t Notifier::waiting() const {
  std::lock_guard lock(mu_);
  return waiters_.size();
}

void EndFlag::set() {
  std::vector<std::unique_ptr<rt_detail::Waiter>> ws;
  {
    std::lock_guard lock(mu_);
    // The release store pairs with the acquire load in is_set(), which takes no lock; wait() can
    // load relaxed because it holds mu_.
    set_.store(true, std::memory_order_release);
    ws = std::move(waiters_);
    waiters_.clear();
  }
  for (auto& w : ws) w->complete();
}

Task<> EndFlag::wait() {
  auto park = [this](std::unique_ptr<rt_detail::Waiter>& w) {
    std::lock_guard lock(mu_);
    if (set_.load(std::memory_order_relaxed)) return false;
    waiters_.push_back(std::move(w));
    return true;
  };
  auto unpark = [this](const void* tag) -> std::unique_ptr<rt_detail::Waiter> {
    std::lock_guard lock(mu_);
    return take_tagged(waiters_, tag);
  };
  co_await rt_detail::park_until_woken_or_cancelled(park, unpark);
}

// ---------------------------------------------------------------------------
// Task clocks

uint64_t SystemTaskClock::now_ms() const { return holvan::now_ms(); }

Task<> SystemTaskClock::sleep_ms(uint64_t ms) {
  asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(ms));
  co_await timer.async_wait(asio::use_awaitable);
}

namespace {

// One timer with one callback. fire() and cancel() both take fn_ out under mu_, so whichever comes
// first decides and the callback runs at most once. The pending wait holds a share of the alarm,
// so it still fires if the caller drops its pointer.
class SteadyAlarm final : public ClockAlarm, public std::enable_shared_from_this<SteadyAlarm> {
 public:
  SteadyAlarm(asio::any_io_executor ex, std::function<void()> fn) : timer_(ex), fn_(std::move(fn)) {}
  void arm(uint64_t ms) {
    timer_.expires_after(std::chrono::milliseconds(ms));
    // The error is ignored because cancel() empties fn_ before it ends the wait, so fire() then
    // finds nothing to run.
    timer_.async_wait([self = shared_from_this()](std::error_code) { self->fire(); });
  }
  void cancel() override {
    std::function<void()> fn;
    {
      std::lock_guard lock(mu_);
      fn = std::move(fn_);
      fn_ = nullptr;
    }
    // The timer belongs to its executor; end its wait there.
    asio::post(timer_.get_executor(), [self = shared_from_this()] { self->timer_.cancel(); });
  }

 private:
  void fire() {
    std::function<void()> fn;
    {
      std::lock_guard lock(mu_);
      fn = std::move(fn_);
      fn_ = nullptr;
    }
    // Called outside the lock, so the callback may cancel its own alarm.
    if (fn) fn();
  }
  asio::steady_timer timer_;
  std::mutex mu_;
  std::function<void()> fn_;
};

}  // namespace

std::shared_ptr<ClockAlarm> SystemTaskClock::call_after(asio::any_io_executor ex, uint64_t ms,
                                                        std::function<void()> fn) {
  auto alarm = std::make_shared<SteadyAlarm>(ex, std::move(fn));
  alarm->arm(ms);
  return alarm;
}

SystemTaskClock& SystemTaskClock::instance() {
  static SystemTaskClock clock;
  return clock;
}

uint64_t ManualTaskClock::now_ms() const {
  std::lock_guard lock(mu_);
  return now_;
}

Task<> ManualTaskClock::sleep_ms(uint64_t ms) {
  co_await rt_detail::park_until_woken([this, ms](std::unique_ptr<rt_detail::Waiter>& w) {
    std::lock_guard lock(mu_);
    if (ms == 0) return false;
    ++begun_;
    // The time is read and the sleeper queued under one lock, so no advance can slip in between.
    // At 1000, a sleep of 250 is due at 1250.
    sleepers_.emplace_back(now_ + ms, std::move(w));
    return true;
  });
}

class ManualTaskClock::Alarm final : public ClockAlarm {
 public:
  Alarm(ManualTaskClock& clock, uint64_t id) : clock_(clock), id_(id) {}
  // The clock must outlive its alarms, as it outlives its sleepers.
  void cancel() override {
    // Declared before the lock so that it is destroyed after the unlock; what the callback
    // captured may use the clock as it goes.
    std::function<void()> dropped;
    std::lock_guard lock(clock_.mu_);
    auto& alarms = clock_.alarms_;
    // No match means the alarm has already fired or been cancelled, and the call does nothing.
    for (auto it = alarms.begin(); it != alarms.end(); ++it)
      if (it->id == id_) {
        dropped = std::move(it->fn);
        alarms.erase(it);
        break;
      }
  }

 private:
  ManualTaskClock& clock_;
  uint64_t id_;
};

std::shared_ptr<ClockAlarm> ManualTaskClock::call_after(asio::any_io_executor, uint64_t ms, std::function<void()> fn) {
  std::unique_lock lock(mu_);
  const uint64_t id = next_alarm_++;
  if (ms == 0) {
    // With no delay the callback runs here, before the caller has its alarm, and unlocked so that
    // it may use the clock. The alarm returned then matches no entry.
    lock.unlock();
    fn();
  } else {
    ++begun_;
    alarms_.push_back(Armed{now_ + ms, id, std::move(fn)});
  }
  return std::make_shared<Alarm>(*this, id);
}

void ManualTaskClock::advance(uint64_t ms) {
  std::vector<std::unique_ptr<rt_detail::Waiter>> due;
  std::vector<std::function<void()>> fired;
  {
    std::lock_guard lock(mu_);
    // Time moves in one jump: advancing 500 from 1000 wakes what was due at 1200 and at 1500
    // together, and callbacks already read 1500.
    now_ += ms;
    for (auto it = sleepers_.begin(); it != sleepers_.end();) {
      if (it->first <= now_) {
        due.push_back(std::move(it->second));
        it = sleepers_.erase(it);
      } else {
        ++it;
      }
    }
    for (auto it = alarms_.begin(); it != alarms_.end();) {
      if (it->due <= now_) {
        fired.push_back(std::move(it->fn));
        it = alarms_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Sleepers go before alarms, each in the order they were begun, not by due time. A sleep begun
  // by a callback counts from the new time and waits for a later advance.
  for (auto& w : due) w->complete();
  for (auto& fn : fired) fn();
}

size_t ManualTaskClock::sleepers() const {
  std::lock_guard lock(mu_);
  return sleepers_.size() + alarms_.size();
}

uint64_t ManualTaskClock::waits_begun() const {
  std::lock_guard lock(mu_);
  return begun_;
}

}  // namespace holvan
