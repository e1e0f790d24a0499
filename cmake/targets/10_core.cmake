# Configuration, logging, time, the database and the job board.
add_library(hotami_core STATIC
  src/app/paths.cpp
  src/app/config.cpp
  src/app/text_util.cpp
  src/app/logging.cpp
  src/app/clock.cpp
  src/platform/sqlite.cpp
  src/app/models.cpp
  src/app/db.cpp
  src/app/rare.cpp
  src/app/jobs.cpp
  src/platform/http_types.cpp
  src/platform/event_loop.cpp
)
target_link_libraries(hotami_core PUBLIC hotami_flags nlohmann_json::nlohmann_json spdlog::spdlog yaml-cpp
  OpenSSL::Crypto PkgConfig::SQLITE3 Threads::Threads)

if(HOTAMI_TESTS)
  # Test support: temporary application directories, free ports, fixtures.
  add_library(hotami_test_support STATIC tests/support/test_env.cpp)
  target_link_libraries(hotami_test_support PUBLIC hotami_core GTest::gtest)
  target_include_directories(hotami_test_support PUBLIC ${CMAKE_SOURCE_DIR}/tests/support)
  target_compile_definitions(hotami_test_support PRIVATE HOTAMI_TEST_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
    HOTAMI_TEST_APP_DIR="${HOTAMI_APP_DIR}")

  hotami_test(core_tests
    SOURCES tests/unit/config_test.cpp tests/unit/db_test.cpp tests/unit/jobs_test.cpp tests/unit/rare_test.cpp
    DEPS hotami_core)
endif()

# libvips start-up shared by media validation, thumbnails and the icon.
add_library(hotami_vips STATIC src/platform/vips.cpp)
target_link_libraries(hotami_vips PUBLIC hotami_flags PkgConfig::VIPS)
