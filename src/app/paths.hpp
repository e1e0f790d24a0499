#pragma once
#include <filesystem>

namespace hotami {

// The application directory and the locations derived from it. They are fixed at
// start: the directory of the running executable, or HOTAMI_BASE_DIR when set
// (tests and side-by-side installs use it).
struct AppPaths {
  std::filesystem::path base_dir;     // BASE_DIR
  std::filesystem::path config_path;  // BASE_DIR/config.yaml
  std::filesystem::path data_dir;     // BASE_DIR/data
  std::filesystem::path db_path;      // DATA_DIR/crawler.db
};

const AppPaths& paths();

// Tests point the process at a directory of their own.
void test_set_base_dir(const std::filesystem::path& dir);

std::filesystem::path executable_dir();

}  // namespace hotami
