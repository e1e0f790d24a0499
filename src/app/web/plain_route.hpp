#pragma once
// Most page routes never suspend. They are written as plain functions and wrapped here,
// which keeps their work out of the coroutine frame (and out of GCC's coroutine
// inlining, which otherwise warns wrongly about asio's frame allocator).
#include "platform/event_loop.hpp"
#include "platform/http_types.hpp"

namespace hotami::web {

template <http::Response (*Handler)(http::Request&)>
Task<http::Response> plain_route(http::Request& request) {
  co_return Handler(request);
}

}  // namespace hotami::web
