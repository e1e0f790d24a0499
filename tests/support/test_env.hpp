#pragma once
// Shared helpers for tests: a private application directory per test, fixtures, ports.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace hotami::testing {

// Makes a fresh directory, points BASE_DIR at it (config.yaml and data/ live there),
// reloads the configuration and resets the job board and clock. Removed afterwards.
class AppDirTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Writes config.yaml and reloads the configuration from it.
  void write_config(const std::string& yaml);

  std::filesystem::path dir_;
};

std::filesystem::path make_temp_dir(const std::string& prefix);
std::string read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const std::string& content);
// A TCP port on 127.0.0.1 that was free a moment ago.
int free_port();
// Directory of the source tree (for fixtures) and of the built application.
std::filesystem::path source_dir();
std::filesystem::path app_dir();

}  // namespace hotami::testing
