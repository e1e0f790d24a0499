/*
 * Drives a Task to completion on the shared event loop from synchronous test code. The loop is
 * restarted, the task is spawned with a completion handler that stores its value or exception, and
 * run_one is called until that handler has run. An exception from the task is rethrown to the
 * caller.
 */
#pragma once
// Runs a coroutine on the process's event loop until it finishes, for tests.
#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>

#include "platform/event_loop.hpp"

namespace hotami::testing {

template <class T>
T run_task(Task<T> task) {
  auto& loop = event_loop();
  // A loop that has run out of work stays stopped until restart, so without this a second call
  // would not make progress.
  loop.restart();
  std::optional<T> result;
  std::exception_ptr error;
  bool done = false;
  // The handler captures locals by reference, which stay valid because this function waits for
  // done.
  asio::co_spawn(loop, std::move(task), [&](std::exception_ptr e, T value) {
    error = e;
    if (!e) result.emplace(std::move(value));
    done = true;
  });
  while (!done) loop.run_one();
  if (error) std::rethrow_exception(error);
  return std::move(*result);
}

inline void run_task(Task<void> task) {
  auto& loop = event_loop();
  loop.restart();
  std::exception_ptr error;
  bool done = false;
  asio::co_spawn(loop, std::move(task), [&](std::exception_ptr e) {
    error = e;
    done = true;
  });
  while (!done) loop.run_one();
  if (error) std::rethrow_exception(error);
}

}  // namespace hotami::testing
