// hotami-crawler: the desktop application's entry point.
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>

#include <spdlog/spdlog.h>

#include "app/launcher.hpp"
#include "app/logging.hpp"
#include "server_entry.hpp"

namespace {

// Tests bound the wait for the server instead of sitting out the full minute.
double server_wait_seconds() {
  const char* text = std::getenv("HOTAMI_TEST_SERVER_WAIT_SECONDS");
  if (!text || !*text) return hotami::SERVER_WAIT_SECONDS;
  try {
    const double value = std::stod(text);
    return value > 0 ? value : hotami::SERVER_WAIT_SECONDS;
  } catch (const std::exception&) {
    return hotami::SERVER_WAIT_SECONDS;
  }
}

// The server and tray threads are never joined: a crawl pass under way is cut off here,
// after its last commit. quick_exit skips static destructors those threads may still use.
[[noreturn]] void end_process(int status) {
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& logger) { logger->flush(); });
  std::fflush(nullptr);
  std::quick_exit(status);
}

}  // namespace

int main() {
  int status = 1;
  try {
    hotami::LauncherOptions options;
    options.run_server = [](std::optional<std::string> host, std::optional<int> port) {
      return hotami::run_server(std::move(host), port);
    };
    options.server_wait_seconds = server_wait_seconds();
    status = hotami::launcher_main(options);
  } catch (...) {
    try {
      hotami::setup_launcher_log();
      hotami::log_exception(*hotami::get_logger("launcher"), "Launcher start failed");
    } catch (...) {
    }
    std::cerr << "hotami-crawler: start failed; see data/launcher.log\n";
    status = 1;
  }
  end_process(status);
}
