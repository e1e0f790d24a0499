# Extra settings for the checking builds (HOTAMI_SANITIZE, HOTAMI_FUZZ); nothing here
# changes the normal build.

if(HOTAMI_FUZZ)
  # UBSan next to ASan in the fuzz build. clang 14 cannot emit its function-type check
  # for coroutine frames ("difference across sections"), so that one check is left out.
  target_compile_options(hotami_flags INTERFACE -fsanitize=undefined -fno-sanitize=function
    -fno-sanitize-recover=undefined)
  target_link_options(hotami_flags INTERFACE -fsanitize=undefined)
endif()

if(HOTAMI_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # GCC 12 at -O1 with the sanitizers' instrumentation warns inside std::regex and Asio's
  # coroutine frames (uninitialised std::function, frame operator delete) where the
  # optimised builds see nothing; these are not our faults.
  target_compile_options(hotami_flags INTERFACE -Wno-maybe-uninitialized -Wno-mismatched-new-delete)
endif()

# One precompiled header shared by the libraries and test programs. Instrumented builds
# spend most of their time in code generation, but every translation unit still parses
# the same JSON, logging and Asio headers; this saves that parse.
option(HOTAMI_PCH "Share one precompiled header among the libraries and tests" OFF)

if(HOTAMI_PCH)
  # A precompiled header is only used under the flags it was made with; -pthread
  # defines _REENTRANT, so every target gets it rather than only some.
  target_compile_options(hotami_flags INTERFACE -pthread)

  function(_hotami_share_pch)
    add_library(hotami_pch OBJECT ${CMAKE_SOURCE_DIR}/cmake/sanitize_pch.cpp)
    target_link_libraries(hotami_pch PRIVATE hotami_flags nlohmann_json::nlohmann_json spdlog::spdlog
      Boost::headers Threads::Threads)
    target_precompile_headers(hotami_pch PRIVATE
      <string> <string_view> <vector> <optional> <filesystem> <functional> <chrono>
      <nlohmann/json.hpp> <spdlog/spdlog.h>
      <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp> <boost/asio/io_context.hpp>
      <boost/asio/steady_timer.hpp> <boost/asio/use_awaitable.hpp>)
    get_property(targets DIRECTORY ${CMAKE_SOURCE_DIR} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      get_target_property(type ${target} TYPE)
      if(NOT type MATCHES "^(STATIC_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$" OR target STREQUAL "hotami_pch")
        continue()
      endif()
      # Only targets built on hotami_core carry the logging library's definitions the
      # header was made with; the others would reject it.
      get_target_property(links ${target} LINK_LIBRARIES)
      if(NOT links MATCHES "spdlog::spdlog|hotami_(core|test_support|storage|rules|fetch|http|web|webui|crawl|upkeep|settings|extras|desktop|fake_server)")
        continue()
      endif()
      target_precompile_headers(${target} REUSE_FROM hotami_pch)
    endforeach()
  endfunction()
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _hotami_share_pch)
endif()
