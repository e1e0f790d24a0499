// A stand-in server entry for launcher tests in trees built without the web server:
// it binds the address like the real one (failing the same way when the port is taken)
// and accepts connections until asked to stop.
#include <atomic>
#include <filesystem>

#include <boost/asio/ip/tcp.hpp>

#include "app/config.hpp"
#include "app/logging.hpp"
#include "app/paths.hpp"
#include "server_entry.hpp"

namespace hotami {
namespace {
std::atomic<bool> stop_requested{false};
}

void ensure_config() {
  if (!std::filesystem::exists(paths().config_path)) save_config(config());
}

int run_server(std::optional<std::string> host, std::optional<int> port) {
  namespace asio = boost::asio;
  ensure_config();
  setup_logging(paths().data_dir / "app.log");
  const std::string h = host.value_or(config_string("server.host"));
  const int p = port.value_or(static_cast<int>(config_int("server.port")));
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io);
  const asio::ip::tcp::endpoint endpoint(asio::ip::make_address(h), static_cast<unsigned short>(p));
  acceptor.open(endpoint.protocol());
  acceptor.set_option(asio::socket_base::reuse_address(true));
  acceptor.bind(endpoint);  // throws when the port is taken, as the real server fails
  acceptor.listen();
  get_logger("app.main")->info("サーバー起動: http://{}:{}", h, p);
  while (!stop_requested) {
    asio::ip::tcp::socket peer(io);
    acceptor.accept(peer);
  }
  return 0;
}

void request_server_stop() { stop_requested = true; }

}  // namespace hotami
