# Media rules, URL splitting, site URL rules, media URL extraction and board detection.
add_library(hotami_rules STATIC
  src/platform/regex.cpp
  src/app/url_parts.cpp
  src/app/media.cpp
  src/app/crawler/site_rules.cpp
  src/app/crawler/extract.cpp
  src/app/crawler/board.cpp
)
target_link_libraries(hotami_rules PUBLIC hotami_core hotami_vips Boost::url PkgConfig::PCRE2 OpenSSL::Crypto ZLIB::ZLIB)

if(HOTAMI_TESTS)
  hotami_test(rules_tests
    SOURCES tests/unit/media_test.cpp tests/unit/site_rules_test.cpp tests/unit/extract_test.cpp tests/unit/board_test.cpp
    DEPS hotami_rules)
endif()

hotami_fuzz(fuzz_extract SOURCES tests/fuzz/fuzz_extract.cpp DEPS hotami_rules)
hotami_fuzz(fuzz_validate_media SOURCES tests/fuzz/fuzz_validate_media.cpp DEPS hotami_rules)
hotami_fuzz(fuzz_site_rules SOURCES tests/fuzz/fuzz_site_rules.cpp DEPS hotami_rules)
