# Media storage: ZIP archives, media references, the file tree and thumbnails, delivery.
add_library(hotami_storage STATIC
  src/platform/zip_archive.cpp
  src/platform/process.cpp
  src/platform/image_thumbnail.cpp
  src/app/media_ref.cpp
  src/app/storage.cpp
  src/app/delivery.cpp
)
target_link_libraries(hotami_storage PUBLIC hotami_core hotami_vips ZLIB::ZLIB PkgConfig::LIBDEFLATE)
if(TARGET hotami_rules)
  target_link_libraries(hotami_storage PUBLIC hotami_rules)
endif()

if(HOTAMI_TESTS)
  hotami_test(storage_tests
    SOURCES
      tests/unit/zip_archive_test.cpp
      tests/unit/media_ref_test.cpp
      tests/unit/delivery_test.cpp
      tests/unit/storage_test.cpp
      tests/integration/archive_crash_test.cpp
    DEPS hotami_storage)
endif()

hotami_fuzz(fuzz_media_ref SOURCES tests/fuzz/fuzz_media_ref.cpp DEPS hotami_storage)
hotami_fuzz(fuzz_range SOURCES tests/fuzz/fuzz_range.cpp DEPS hotami_storage)

if(HOTAMI_BENCH)
  find_package(benchmark REQUIRED)
  add_executable(bench_thumbnails bench/thumbnails/bench_thumbnails.cpp)
  target_link_libraries(bench_thumbnails PRIVATE hotami_storage)
  add_executable(bench_thumbnails_reference bench/thumbnails/reference_thumbnails.c)
  target_link_libraries(bench_thumbnails_reference PRIVATE PkgConfig::VIPS)
  add_executable(bench_archive_append bench/archive_append/bench_archive_append.cpp)
  target_link_libraries(bench_archive_append PRIVATE hotami_storage)
  set_target_properties(bench_thumbnails bench_thumbnails_reference bench_archive_append
    PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endif()
