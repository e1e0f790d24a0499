/*
 * Every logger is built on one shared distributing sink, so handlers that setup_logging adds later
 * also reach loggers created before it ran. A process-wide Sinks record, guarded by its mutex,
 * holds that sink, the files already attached and whether the console sink exists. get_logger and
 * get_logger_with_file return an already registered logger by name before creating one, so the
 * first registration of a name decides its sinks. Every file and console sink gets the same
 * pattern formatter, whose custom '*' flag prints the level names. log_exception adds the type and
 * message of the exception in flight, if there is one.
 */
#include "app/logging.hpp"

#include <fcntl.h>

#include <exception>
#include <mutex>
#include <set>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace hotami {
namespace {

// Level names as the log lines spell them.
class LevelNameFlag : public spdlog::custom_flag_formatter {
 public:
  // Trace and debug both print as DEBUG; any level outside the listed ones, such as off, prints
  // NOTSET.
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    std::string_view name;
    switch (msg.level) {
      case spdlog::level::trace:
      case spdlog::level::debug: name = "DEBUG"; break;
      case spdlog::level::info: name = "INFO"; break;
      case spdlog::level::warn: name = "WARNING"; break;
      case spdlog::level::err: name = "ERROR"; break;
      case spdlog::level::critical: name = "CRITICAL"; break;
      default: name = "NOTSET"; break;
    }
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelNameFlag>(); }
};

std::unique_ptr<spdlog::formatter> make_formatter() {
  auto f = std::make_unique<spdlog::pattern_formatter>();
  // '*' is bound to LevelNameFlag so that [%*] prints those names, and %e after the comma gives
  // the milliseconds.
  f->add_flag<LevelNameFlag>('*').set_pattern("%Y-%m-%d %H:%M:%S,%e [%*] %n: %v");
  return f;
}

struct Sinks {
  std::mutex mutex;
  // Loggers hold this one sink, so a sink added to it later reaches every logger, including those
  // created earlier.
  std::shared_ptr<spdlog::sinks::dist_sink_mt> shared = std::make_shared<spdlog::sinks::dist_sink_mt>();
  // Paths already attached; a second setup_logging call on the same file adds no duplicate sink,
  // so lines are not written twice.
  std::set<std::string> files;
  bool console_added = false;
};

Sinks& sinks() {
  static Sinks s;
  return s;
}

// fcntl can read the flags of descriptor 2 only when it is open; -1 means there is no standard
// error stream, so no console sink is added.
bool has_stderr() { return fcntl(2, F_GETFD) != -1; }

}  // namespace

std::shared_ptr<spdlog::logger> get_logger(const std::string& name) {
  auto& s = sinks();
  std::lock_guard lock(s.mutex);
  // A name registered earlier is returned with its sinks unchanged, even if get_logger_with_file
  // was asked for an own file.
  if (auto existing = spdlog::get(name)) return existing;
  auto logger = std::make_shared<spdlog::logger>(name, s.shared);
  logger->set_level(spdlog::level::info);
  // Each line at INFO or above is flushed at once, so it is on disk even if the process ends
  // without joining its threads.
  logger->flush_on(spdlog::level::info);
  spdlog::register_logger(logger);
  return logger;
}

std::shared_ptr<spdlog::logger> get_logger_with_file(const std::string& name, const std::filesystem::path& file) {
  auto& s = sinks();
  std::lock_guard lock(s.mutex);
  if (auto existing = spdlog::get(name)) return existing;
  // The directory must exist before the file sink opens the file; false means append, not
  // truncate.
  std::filesystem::create_directories(file.parent_path());
  auto own = std::make_shared<spdlog::sinks::basic_file_sink_mt>(file.string(), false);
  own->set_formatter(make_formatter());
  auto logger = std::make_shared<spdlog::logger>(name, spdlog::sinks_init_list{own, s.shared});
  logger->set_level(spdlog::level::info);
  logger->flush_on(spdlog::level::info);
  spdlog::register_logger(logger);
  return logger;
}

void setup_logging(const std::filesystem::path& log_file) {
  auto& s = sinks();
  std::lock_guard lock(s.mutex);
  if (!s.console_added && has_stderr()) {
    auto console = std::make_shared<spdlog::sinks::stderr_sink_mt>();
    console->set_formatter(make_formatter());
    s.shared->add_sink(console);
    s.console_added = true;
  }
  // insert(...).second is true only the first time this path is seen.
  if (s.files.insert(log_file.string()).second) {
    std::filesystem::create_directories(log_file.parent_path());
    auto file = std::make_shared<spdlog::sinks::basic_file_sink_mt>(log_file.string(), false);
    file->set_formatter(make_formatter());
    s.shared->add_sink(file);
  }
}

void log_exception(spdlog::logger& log, const std::string& what) {
  std::string trace;
  // Outside a catch handler there is no exception in flight, so only `what` is logged.
  if (auto ep = std::current_exception()) {
    try {
      std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      // The text from typeid(...).name() depends on the compiler and may be a mangled name.
      trace = std::string("Traceback: ") + typeid(e).name() + ": " + e.what();
    } catch (...) {
      trace = "Traceback: unknown exception";
    }
  }
  log.error(trace.empty() ? what : what + "\n" + trace);
}

}  // namespace hotami
