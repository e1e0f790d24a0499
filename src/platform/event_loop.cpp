/*
 * Provides the one process-wide io_context and a coroutine sleep built on the caller's executor.
 */
#include "platform/event_loop.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace hotami {

asio::io_context& event_loop() {
  // A function-local static, so the loop is created on first use.
  static asio::io_context loop;
  return loop;
}

Task<void> sleep_for(std::chrono::duration<double> seconds) {
  auto executor = co_await asio::this_coro::executor;
  // A zero or negative duration posts to the executor instead of arming a timer, which lets other
  // handlers run for one turn.
  if (seconds.count() <= 0) {
    co_await asio::post(executor, asio::use_awaitable);
    co_return;
  }
  // The fractional seconds are converted to the steady clock's tick, truncating.
  asio::steady_timer timer(executor, std::chrono::duration_cast<std::chrono::steady_clock::duration>(seconds));
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace hotami
