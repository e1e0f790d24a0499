// hotami-server: the web server alone (no tray icon, no window).
#include <csignal>
#include <cstdio>
#include <exception>

#include <boost/asio/signal_set.hpp>

#include "app/logging.hpp"
#include "platform/event_loop.hpp"
#include "server_entry.hpp"

int main() {
  using namespace hotami;
  try {
    // SIGINT and SIGTERM are handled on the event loop and turned into request_server_stop, so
    // shutdown goes through the server's own stop path.
    asio::signal_set signals(event_loop(), SIGINT, SIGTERM);
    signals.async_wait([](const boost::system::error_code& ec, int) {
      if (!ec) request_server_stop();
    });
    return run_server();
  } catch (const std::exception& e) {
    // Only std::exception is caught here; it is logged, printed to stderr and gives exit status 1.
    log_exception(*get_logger("app.main"), "Server failed to start");
    std::fprintf(stderr, "hotami-server: %s\n", e.what());
    return 1;
  }
}
