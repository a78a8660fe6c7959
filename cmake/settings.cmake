# Built-in settings, fixed at build time. The test build (VQ_TEST_BUILD=ON)
# points the endpoints at loopback servers that the tests start.
option(VQ_TEST_BUILD "Endpoints point at loopback test servers" OFF)
# The version and build label are part of the source, not of a build folder's cache.
set(VQ_VERSION "0.1.0-rc24.28")
set(VQ_BUILD_LABEL "20261216-search-network")
set(VQ_REPAIR_EDITION "" CACHE STRING "Repair edition: on when exactly 1")
set(VQ_UNINSTALL_EDITION "" CACHE STRING "Uninstall edition: on when exactly 1")

if(VQ_TEST_BUILD)
  set(_gw "https://127.0.0.1:18443/v1")
  set(_cat "https://127.0.0.1:18443/v1/catalog.json")
  set(_rep "https://127.0.0.1:18443")
  set(_guide "https://127.0.0.1/")
  set(_search "http://127.0.0.1:18480")
  set(_registry "https://127.0.0.1:18445")
  set(_feed "https://127.0.0.1:18446")
else()
  set(_gw "https://gateway.veltrasquimore.com.br/v1")
  set(_cat "https://gateway.veltrasquimore.com.br/v1/catalog.json")
  set(_rep "https://suporte.veltrasquimore.com.br")
  set(_guide "https://veltrasquimore.com.br/")
  set(_search "https://search.yahoo.co.jp")
  # The npm registry is npm's own built-in default, asked of npm here with the
  # user's and the machine's npm configuration and npm_config_* variables left
  # out, so that no mirror is baked into the program.
  find_program(VQ_NPM npm REQUIRED)
  set(_npm_dir "${PROJECT_BINARY_DIR}/npm-default")
  file(MAKE_DIRECTORY "${_npm_dir}")
  file(WRITE "${_npm_dir}/empty-user-npmrc" "")
  file(WRITE "${_npm_dir}/empty-global-npmrc" "")
  execute_process(
    COMMAND env -i "PATH=$ENV{PATH}" "HOME=${_npm_dir}" "${VQ_NPM}" config get registry
            "--userconfig=${_npm_dir}/empty-user-npmrc" "--globalconfig=${_npm_dir}/empty-global-npmrc"
    WORKING_DIRECTORY "${_npm_dir}"
    OUTPUT_VARIABLE _registry RESULT_VARIABLE _npm_rc OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT _npm_rc EQUAL 0)
    message(FATAL_ERROR "npm config get registry failed (${_npm_rc})")
  endif()
  string(REGEX REPLACE "/$" "" _registry "${_registry}")
  set(_feed "https://desktop.veltrasquimore.com.br")
endif()
# An origin: https, a host name, no port, path, query or user part.
foreach(_origin IN ITEMS "${_registry}" "${_feed}")
  if(VQ_TEST_BUILD)
    set(_origin_re "^https://127\\.0\\.0\\.1:[0-9]+$")
  else()
    set(_origin_re "^https://[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?$")
  endif()
  if(NOT _origin MATCHES "${_origin_re}")
    message(FATAL_ERROR "official package origin is not an https origin: '${_origin}'")
  endif()
endforeach()
set(VQ_REGISTRY_ORIGIN "${_registry}")
set(VQ_DESKTOP_FEED_ORIGIN "${_feed}")
set(VQ_GATEWAY_BASE_URL "${_gw}" CACHE STRING "Gateway base URL, ending in /v1")
set(VQ_CATALOG_URL "${_cat}" CACHE STRING "Remote model catalog URL")
set(VQ_REPORT_ENDPOINT "${_rep}" CACHE STRING "Support report endpoint base URL")
set(VQ_GUIDE_URL "${_guide}" CACHE STRING "Usage-guide page: an https host root, path \"/\"")
set(VQ_SEARCH_BASE_URL "${_search}" CACHE STRING "Web search base URL of ferretkit")
set(VQ_DESKTOP_DOWNLOAD_URL "https://apps.microsoft.com/detail/9PLM9XGG6VKS"
    CACHE STRING "Store page of the desktop app, offered when none is installed")
# The gateway's bearer placeholder: sent beside the customer key, not an OAuth
# token. 52 characters of lower-case words joined by hyphens.
set(VQ_GATEWAY_PLACEHOLDER_TOKEN "brindlemoss-quarterpine-oxbow-tally-of-hemlock-veils"
    CACHE STRING "Bearer placeholder token sent to the gateway")
string(LENGTH "${VQ_GATEWAY_PLACEHOLDER_TOKEN}" _tok_len)
if(NOT _tok_len EQUAL 52 OR NOT VQ_GATEWAY_PLACEHOLDER_TOKEN MATCHES "^[a-z]+(-[a-z]+)*$")
  message(FATAL_ERROR "VQ_GATEWAY_PLACEHOLDER_TOKEN must be 52 characters of lower-case words and hyphens")
endif()

# Test builds only: one more trust anchor for the HTTPS clients, a CA file that
# a whole-program test writes before its loopback server starts (the OpenSSL
# build; Schannel uses the Windows store). Product builds have no such setting.
if(VQ_TEST_BUILD)
  set(VQ_TEST_BUILD_BOOL true)
  set(VQ_TEST_SETTINGS "#define VQ_TEST_CA_FILE \"${PROJECT_BINARY_DIR}/test-ca/gateway-ca.pem\"")
  # The support-report client's own anchor, so its tests never race the gateway's.
  string(APPEND VQ_TEST_SETTINGS "\n#define VQ_TEST_REPORT_CA_FILE \"${PROJECT_BINARY_DIR}/test-ca/report-ca.pem\"")
else()
  set(VQ_TEST_BUILD_BOOL false)
  set(VQ_TEST_SETTINGS "")
endif()
configure_file("${PROJECT_SOURCE_DIR}/cmake/buildsettings.hpp.in"
               "${PROJECT_BINARY_DIR}/generated/buildsettings.hpp" @ONLY)
