#pragma once
// Real-time waits of the tests, each with a limit: a thread that never gets there fails the
// waiting test within seconds, and the failure names what it waited for.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>

namespace fakes {

// How long (really) a test waits for the threads it drives. A sound test never comes near it.
inline constexpr std::chrono::seconds AWAIT_LIMIT{10};

// Thrown by a wait that passed its limit; the test framework reports it as the test's failure
// (on a thread of the test's own it ends the run, the line already out).
class AwaitTimedOut : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Says what was waited for, then throws. The line goes out first, so that a test whose
// unwinding crashes on the threads it left behind still says it.
[[noreturn]] inline void timed_out(const std::string& what, std::chrono::milliseconds limit) {
  std::string line = "still waiting for " + what + " after " +
                     std::to_string(limit.count() / 1000.0).substr(0, 4) + " s of real time";
  std::fprintf(stderr, "%s\n", line.c_str());
  throw AwaitTimedOut(line);
}

// Polls `done` until it holds; `done` may also move things along (advance a fake clock, run
// posted work) on each turn.
template <class Done>
void wait_until(Done&& done, std::string_view what,
                std::chrono::milliseconds limit = AWAIT_LIMIT) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > give_up) timed_out(std::string(what), limit);
    std::this_thread::yield();
  }
}

// What `call` answers, run on a thread of its own, so that a call that blocks for good (an
// open of a FIFO, an endless read) fails the test instead of hanging the run. Past the limit
// the run ends after the line: the thread left behind still uses the test's state. The line
// goes to standard output too, since the test may be capturing its error stream.
template <class Call>
auto finishes(Call call, std::string_view what, std::chrono::milliseconds limit = AWAIT_LIMIT) {
  using Result = std::invoke_result_t<Call&>;
  auto answer = std::make_shared<std::promise<Result>>();
  auto answered = answer->get_future();
  std::thread([answer, call = std::move(call)]() mutable { answer->set_value(call()); }).detach();
  if (answered.wait_for(limit) != std::future_status::ready) {
    for (FILE* out : {stdout, stderr}) {
      std::fprintf(out, "still waiting for %s after %lld s of real time; ending the run\n",
                   std::string(what).c_str(),
                   static_cast<long long>(
                       std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
      std::fflush(out);
    }
    std::_Exit(1);
  }
  return answered.get();
}

// The value of a future that another thread sets, once it has one.
template <class Future>
decltype(auto) settled(Future& f, std::string_view what,
                       std::chrono::milliseconds limit = AWAIT_LIMIT) {
  if (f.wait_for(limit) != std::future_status::ready) timed_out(std::string(what), limit);
  return f.get();
}

}  // namespace fakes
