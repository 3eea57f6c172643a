// What the loopback benchmarks run on: a pool of io threads a benchmark
// hands its coroutines to, the process's CPU time, and the calling thread's
// (the daemon's own work, without a stand-in process's or other threads').
#pragma once

#include <sys/resource.h>
#include <time.h>

#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

namespace holvan::benchkit {

inline double cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

inline double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

struct Pool {
  explicit Pool(int n) : work(asio::make_work_guard(io)) {
    for (int i = 0; i < n; ++i) threads.emplace_back([this] { io.run(); });
  }
  ~Pool() {
    work.reset();
    io.stop();
    for (auto& t : threads) t.join();
  }
  template <typename F>
  auto run(F&& f) {
    return asio::co_spawn(io, std::forward<F>(f), asio::use_future).get();
  }
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  std::vector<std::thread> threads;
};

}  // namespace holvan::benchkit
