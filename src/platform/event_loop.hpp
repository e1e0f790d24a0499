#pragma once
// The one event loop of the server thread and the coroutine vocabulary built on it.
#include <chrono>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

namespace hotami {

namespace asio = boost::asio;

template <class T = void>
using Task = asio::awaitable<T>;

// The process's loop. Tests and the server run it on the thread that calls run().
asio::io_context& event_loop();

// Suspends the calling coroutine for `seconds` (a value <= 0 yields one turn).
Task<void> sleep_for(std::chrono::duration<double> seconds);

}  // namespace hotami
