# Desktop shell: the icon, the launcher and the operating-system layer under them.
# The tray library is opened at run time (dlopen); only its headers are needed to build.
pkg_check_modules(AYATANA_APPINDICATOR REQUIRED ayatana-appindicator3-0.1)

add_library(hotami_desktop STATIC
  src/app/icon.cpp
  src/app/launcher.cpp
  src/platform/desktop_posix.cpp
)
target_include_directories(hotami_desktop SYSTEM PRIVATE ${AYATANA_APPINDICATOR_INCLUDE_DIRS})
target_link_libraries(hotami_desktop PUBLIC hotami_core hotami_vips PkgConfig::CAIRO ${CMAKE_DL_LIBS} Threads::Threads)

# The application: the launcher with the real server entry.
if(TARGET hotami_web)
  add_executable(hotami-crawler src/launcher.cpp)
  target_link_libraries(hotami-crawler PRIVATE hotami_desktop hotami_web)
  set_target_properties(hotami-crawler PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${HOTAMI_APP_DIR})
  set(HOTAMI_LAUNCHER_UNDER_TEST $<TARGET_FILE:hotami-crawler>)
else()
  # Without the web server in this tree, the launcher is tested against a minimal TCP server.
  add_executable(hotami-crawler-fake-server src/launcher.cpp tests/integration/launcher_fake_server.cpp)
  target_link_libraries(hotami-crawler-fake-server PRIVATE hotami_desktop)
  set_target_properties(hotami-crawler-fake-server PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  set(HOTAMI_LAUNCHER_UNDER_TEST $<TARGET_FILE:hotami-crawler-fake-server>)
endif()

if(HOTAMI_TESTS)
  hotami_test(desktop_tests
    SOURCES tests/unit/icon_test.cpp tests/integration/launcher_test.cpp
    DEPS hotami_desktop)
  target_compile_definitions(desktop_tests PRIVATE HOTAMI_LAUNCHER_EXE="${HOTAMI_LAUNCHER_UNDER_TEST}")
  if(TARGET hotami-crawler)
    add_dependencies(desktop_tests hotami-crawler)
  else()
    add_dependencies(desktop_tests hotami-crawler-fake-server)
  endif()
endif()
