# The pages of the web interface: threads and boards, the image list, the viewer with the
# media routes, and the image actions.
if(TARGET hotami_web AND TARGET hotami_crawl AND TARGET hotami_storage)
  add_library(hotami_webui STATIC
    src/app/web/image_list.cpp
    src/app/web/list_cache.cpp
    src/app/web/template_helpers.cpp
    src/app/web/images_routes.cpp
    src/app/web/viewer_routes.cpp
    src/app/web/actions_routes.cpp
    src/app/web/threads_routes.cpp
  )
  target_link_libraries(hotami_webui PUBLIC hotami_web hotami_crawl hotami_storage)
  # register_all_routes (in hotami_web) calls the register functions above, so the two
  # static libraries need each other; CMake repeats them on the link line.
  target_link_libraries(hotami_web PUBLIC hotami_webui)

  if(HOTAMI_TESTS)
    hotami_test(webui_tests
      SOURCES
        tests/unit/image_list_test.cpp
        tests/integration/webui_seed.cpp
        tests/integration/web_client.cpp
        tests/integration/pages_test.cpp
        tests/integration/viewer_test.cpp
        tests/integration/actions_test.cpp
        tests/integration/threads_pages_test.cpp
      DEPS hotami_webui hotami_fake_server)
    target_include_directories(webui_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests/integration)
    add_dependencies(webui_tests hotami_web_resources)

    # Browser tests: Debian's Chromium driven by playwright-core against the real server.
    # Reported as skipped (exit 77) until tests/e2e/setup.sh has installed both.
    find_program(HOTAMI_NODE node)
    if(HOTAMI_NODE)
      add_test(NAME e2e_pages
        COMMAND ${HOTAMI_NODE} ${CMAKE_SOURCE_DIR}/tests/e2e/pages.e2e.mjs)
      set_tests_properties(e2e_pages PROPERTIES TIMEOUT 300 SKIP_RETURN_CODE 77
        ENVIRONMENT "HOTAMI_APP_DIR=${HOTAMI_APP_DIR};HOTAMI_SERVER=$<TARGET_FILE:hotami-server>;HOTAMI_E2E_ARTIFACTS=${CMAKE_BINARY_DIR}/e2e-artifacts")
    endif()
  endif()
endif()
