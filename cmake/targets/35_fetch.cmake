# Fetching boards: the outbound HTTP client, the HTML layer, pacing, the thread fetcher
# with its board adapters and the 5chan original-media resolution.
add_library(hotami_fetch STATIC
  src/platform/text_encoding.cpp
  src/platform/http_client.cpp
  src/platform/html.cpp
  src/app/crawler/pacing.cpp
  src/app/crawler/fetcher.cpp
  src/app/crawler/adapter_generic.cpp
  src/app/crawler/adapter_fivech.cpp
  src/app/crawler/adapter_legmemory.cpp
  src/app/crawler/adapter_peta2.cpp
  src/app/crawler/fivechan_resolve.cpp
)
target_link_libraries(hotami_fetch PUBLIC hotami_core hotami_rules PkgConfig::CURL ${MODEST_LIBRARY} m)

if(HOTAMI_TESTS)
  # A fake board server for tests, over plain HTTP or HTTPS with a test CA.
  add_library(hotami_fake_server STATIC tests/support/fake_server.cpp)
  target_link_libraries(hotami_fake_server PUBLIC hotami_test_support hotami_core OpenSSL::SSL OpenSSL::Crypto Threads::Threads)
  target_include_directories(hotami_fake_server PUBLIC ${CMAKE_SOURCE_DIR}/tests/support)

  hotami_test(fetch_tests
    SOURCES
      tests/unit/pacing_test.cpp
      tests/unit/html_test.cpp
      tests/integration/http_client_test.cpp
      tests/integration/fetcher_test.cpp
      tests/integration/fivechan_resolve_test.cpp
    DEPS hotami_fetch hotami_fake_server)
endif()

hotami_fuzz(fuzz_adapters SOURCES tests/fuzz/fuzz_adapters.cpp DEPS hotami_fetch)
