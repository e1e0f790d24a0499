# Upkeep of the collection: deletion and restore, the archive job, maintenance jobs.
if(TARGET hotami_storage)
  add_library(hotami_upkeep STATIC
    src/platform/job_scheduler.cpp
    src/app/deletion.cpp
    src/app/archive_job.cpp
    src/app/maintenance.cpp
    src/app/pending_recovery.cpp
  )
  target_link_libraries(hotami_upkeep PUBLIC hotami_storage hotami_core)
  if(HOTAMI_TESTS)
    hotami_test(upkeep_tests
      SOURCES tests/unit/deletion_test.cpp tests/unit/archive_job_test.cpp
      DEPS hotami_upkeep)
    hotami_test(pending_recovery_tests SOURCES tests/unit/pending_recovery_test.cpp DEPS hotami_upkeep)
  endif()
endif()

# The crawl end to end: downloader, crawler service, scheduler.
if(TARGET hotami_fetch AND TARGET hotami_upkeep)
  add_library(hotami_crawl STATIC
    src/app/scheduler.cpp
    src/app/crawler/downloader.cpp
    src/app/crawler/service.cpp
  )
  target_link_libraries(hotami_crawl PUBLIC hotami_upkeep hotami_fetch hotami_storage hotami_rules hotami_core)
endif()

if(TARGET hotami_crawl AND HOTAMI_TESTS)
  add_library(hotami_media_samples STATIC tests/support/media_samples.cpp)
  target_link_libraries(hotami_media_samples PUBLIC hotami_test_support hotami_vips)
  hotami_test(crawl_tests
    SOURCES tests/integration/crawl_test.cpp
    DEPS hotami_crawl hotami_fake_server hotami_media_samples)
endif()

# The executables start the scheduler with the server; an object library so the
# registration is always linked in.
if(TARGET hotami_crawl AND TARGET hotami_web)
  add_library(hotami_app_hooks OBJECT src/app/app_hooks.cpp)
  target_link_libraries(hotami_app_hooks PUBLIC hotami_crawl hotami_web)
  target_link_libraries(hotami-server PRIVATE hotami_app_hooks)
  if(TARGET hotami-crawler)
    target_link_libraries(hotami-crawler PRIVATE hotami_app_hooks)
  endif()
endif()

if(TARGET hotami_crawl AND TARGET hotami-server AND HOTAMI_TESTS)
  hotami_test(crawl_fault_tests
    SOURCES
      tests/integration/crawl_fault_test.cpp
      tests/integration/upkeep_fault_test.cpp
      tests/integration/fault_server.cpp
      tests/integration/web_client.cpp
    DEPS hotami_crawl hotami_web hotami_fake_server hotami_media_samples)
  target_include_directories(crawl_fault_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests/integration)
  add_dependencies(crawl_fault_tests hotami-server)
endif()

if(HOTAMI_BENCH AND TARGET hotami_crawl)
  add_executable(bench_crawl_pass bench/crawl/bench_crawl_pass.cpp)
  target_link_libraries(bench_crawl_pass PRIVATE hotami_crawl)
  set_target_properties(bench_crawl_pass PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endif()
