#pragma once
// Application logging: "%Y-%m-%d %H:%M:%S,mmm [LEVEL] name: message", level INFO.
#include <filesystem>
#include <memory>
#include <string>

#include <spdlog/logger.h>

namespace hotami {

// A logger named after its module ("app.crawler.service"); every logger writes to the
// same handlers, so lines from any module reach app.log once logging is set up.
std::shared_ptr<spdlog::logger> get_logger(const std::string& name);

// Adds the file handler on `log_file` (appending, UTF-8) and, when the process has a
// standard error stream, the console handler. Idempotent for the same file.
void setup_logging(const std::filesystem::path& log_file);

// A logger that writes to its own file besides the shared handlers (the launcher's).
std::shared_ptr<spdlog::logger> get_logger_with_file(const std::string& name, const std::filesystem::path& file);

// Logs `what` followed by the trace of the exception in flight.
void log_exception(spdlog::logger& log, const std::string& what);

}  // namespace hotami
