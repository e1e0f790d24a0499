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
