# Side features of the web interface: bookmarks with their videos, the direct fetch of one
# media URL, the album and the opener of external links.
if(TARGET hotami_web AND TARGET hotami_webui AND TARGET hotami_crawl AND TARGET hotami_desktop)
  add_library(hotami_extras STATIC
    src/app/bookmarks.cpp
    src/app/direct_fetch.cpp
    src/app/external_link.cpp
    src/app/web/bookmarks_routes.cpp
    src/app/web/fetch_routes.cpp
    src/app/web/album_routes.cpp
  )
  target_link_libraries(hotami_extras PUBLIC hotami_webui hotami_web hotami_crawl hotami_fetch hotami_storage
    hotami_desktop)
  # register_all_routes (in hotami_web) calls the register functions above.
  target_link_libraries(hotami_web PUBLIC hotami_extras)

  if(HOTAMI_TESTS)
    hotami_test(extras_tests
      SOURCES
        tests/unit/external_link_test.cpp
        tests/unit/bookmarks_test.cpp
        tests/integration/bookmarks_routes_test.cpp
        tests/integration/direct_fetch_test.cpp
        tests/integration/album_routes_test.cpp
        tests/integration/web_client.cpp
        tests/integration/extras_fixtures.cpp
      DEPS hotami_extras hotami_fake_server)
    target_include_directories(extras_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests/integration)
    add_dependencies(extras_tests hotami_web_resources)

    # Browser test of the direct-fetch banner, the album and the bookmarks page, with the
    # playwright-core that tests/e2e installs for the page tests.
    find_program(HOTAMI_NODE node)
    if(HOTAMI_NODE AND EXISTS ${CMAKE_SOURCE_DIR}/tests/e2e/node_modules/playwright-core)
      add_test(NAME e2e_extras COMMAND ${HOTAMI_NODE} ${CMAKE_SOURCE_DIR}/tests/e2e/extras.e2e.mjs)
      set_tests_properties(e2e_extras PROPERTIES TIMEOUT 300
        ENVIRONMENT "HOTAMI_SERVER=$<TARGET_FILE:hotami-server>;HOTAMI_E2E_ARTIFACTS=${CMAKE_BINARY_DIR}/e2e-artifacts")
    endif()
  endif()
endif()

# Built from the two sources it reads, so it needs none of the web layer.
if(TARGET hotami_fetch AND TARGET hotami_storage AND TARGET hotami_desktop)
  hotami_fuzz(fuzz_extras_links
    SOURCES tests/fuzz/fuzz_extras_links.cpp src/app/bookmarks.cpp src/app/external_link.cpp
    DEPS hotami_fetch hotami_storage hotami_desktop)
endif()
