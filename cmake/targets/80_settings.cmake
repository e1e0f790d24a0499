# The settings page and the maintenance it starts: rare-image scan, storage repair,
# re-download of broken media, manual crawl.
if(TARGET hotami_web AND TARGET hotami_webui AND TARGET hotami_crawl)
  add_library(hotami_settings STATIC
    src/app/crawler/rare_scan.cpp
    src/app/repair.cpp
    src/app/web/settings_routes.cpp
  )
  target_link_libraries(hotami_settings PUBLIC hotami_crawl hotami_web hotami_webui)
  # register_all_routes (in hotami_web) calls register_settings_routes.
  target_link_libraries(hotami_web PUBLIC hotami_settings)

  if(HOTAMI_TESTS)
    hotami_test(settings_tests
      SOURCES
        tests/unit/settings_bounds_test.cpp
        tests/integration/rare_scan_test.cpp
        tests/integration/repair_test.cpp
        tests/integration/redownload_test.cpp
        tests/integration/settings_routes_test.cpp
        tests/integration/web_client.cpp
      DEPS hotami_settings hotami_fake_server hotami_media_samples)
    target_include_directories(settings_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests/integration)
    add_dependencies(settings_tests hotami_web_resources)

    # Browser test; reported as skipped (exit 77) until tests/e2e/setup.sh has run.
    find_program(HOTAMI_NODE node)
    if(HOTAMI_NODE)
      add_test(NAME e2e_settings COMMAND ${HOTAMI_NODE} ${CMAKE_SOURCE_DIR}/tests/e2e/settings.e2e.mjs)
      set_tests_properties(e2e_settings PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77
        ENVIRONMENT "HOTAMI_APP_DIR=${HOTAMI_APP_DIR};HOTAMI_SERVER=$<TARGET_FILE:hotami-server>;HOTAMI_E2E_ARTIFACTS=${CMAKE_BINARY_DIR}/e2e-artifacts")
    endif()
  endif()
endif()
