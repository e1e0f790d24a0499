#pragma once
// Running a program with an argument vector (never through a shell), capturing its output,
// with a time-out after which it is killed.
#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace hotami {

struct ProcessStartError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
struct ProcessTimeout : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct ProcessResult {
  int exit_code = -1;  // -1 when ended by a signal
  std::string out;
  std::string err;
};

// Runs argv[0] (a path) with argv, standard input from /dev/null. Blocks until the program
// ends. Throws ProcessStartError when it cannot be started and ProcessTimeout (after
// killing it and its process group) when it runs longer than `timeout`.
ProcessResult run_process(const std::vector<std::string>& argv, std::chrono::milliseconds timeout);

// An executable of that name in the directories of PATH, or nullopt.
std::optional<std::filesystem::path> find_executable(const std::string& name);

}  // namespace hotami
