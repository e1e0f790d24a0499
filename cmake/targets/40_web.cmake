# The HTTP layer (server, router, parameters, signed-cookie sessions, templates) and the
# web application built on it, with the server executable.
add_library(hotami_http STATIC
  src/platform/http_server.cpp
  src/platform/router.cpp
  src/platform/params.cpp
  src/platform/cookie_session.cpp
  src/platform/templates.cpp
)
target_link_libraries(hotami_http PUBLIC hotami_core Boost::headers OpenSSL::Crypto)

add_library(hotami_web STATIC
  src/app/web/template_globals.cpp
  src/app/web/pages.cpp
  src/app/web/auth.cpp
  src/app/web/status_routes.cpp
  src/app/web/app.cpp
  src/app/web/routes.cpp
  src/server_entry.cpp
)
target_link_libraries(hotami_web PUBLIC hotami_http hotami_core)

# Templates and static files live beside the executable; re-copied whenever they change.
file(GLOB_RECURSE HOTAMI_WEB_RESOURCES CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/src/app/web/templates/*
  ${CMAKE_SOURCE_DIR}/src/app/web/static/*)
set(HOTAMI_WEB_STAMP ${CMAKE_BINARY_DIR}/web-resources.stamp)
add_custom_command(OUTPUT ${HOTAMI_WEB_STAMP}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${HOTAMI_APP_DIR}/app/web
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${HOTAMI_APP_DIR}/app/web/templates ${HOTAMI_APP_DIR}/app/web/static
  COMMAND ${CMAKE_COMMAND} -E copy_directory ${CMAKE_SOURCE_DIR}/src/app/web/templates ${HOTAMI_APP_DIR}/app/web/templates
  COMMAND ${CMAKE_COMMAND} -E copy_directory ${CMAKE_SOURCE_DIR}/src/app/web/static ${HOTAMI_APP_DIR}/app/web/static
  COMMAND ${CMAKE_COMMAND} -E touch ${HOTAMI_WEB_STAMP}
  DEPENDS ${HOTAMI_WEB_RESOURCES}
  COMMENT "Copying templates and static files")
add_custom_target(hotami_web_resources ALL DEPENDS ${HOTAMI_WEB_STAMP})

add_executable(hotami-server src/main.cpp)
target_link_libraries(hotami-server PRIVATE hotami_web)
set_target_properties(hotami-server PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${HOTAMI_APP_DIR})
add_dependencies(hotami-server hotami_web_resources)

if(HOTAMI_TESTS)
  hotami_test(web_tests
    SOURCES
      tests/unit/router_test.cpp
      tests/unit/cookie_session_test.cpp
      tests/unit/templates_test.cpp
      tests/unit/templates_reference_test.cpp
      tests/unit/template_globals_test.cpp
      tests/integration/web_client.cpp
      tests/integration/web_server_test.cpp
      tests/integration/web_auth_test.cpp
    DEPS hotami_web)
  target_include_directories(web_tests PRIVATE ${CMAKE_SOURCE_DIR}/tests/integration)
  add_dependencies(web_tests hotami_web_resources)
endif()

hotami_fuzz(fuzz_form_body SOURCES tests/fuzz/form_body_fuzz.cpp DEPS hotami_http)
hotami_fuzz(fuzz_session_cookie SOURCES tests/fuzz/session_cookie_fuzz.cpp DEPS hotami_http)
