# Windows build: the libraries that scripts/deps cross-built into its cache.
# VQ_WINDEPS_PREFIX is the folder that scripts/deps prints (links named
# curl, re2, zstd, sqlite3, googletest, delay, headers); without it the
# cache's "current" folder is used.

if(DEFINED ENV{VQ_WINDEPS_CACHE})
  set(_vq_default_prefix "$ENV{VQ_WINDEPS_CACHE}/current")
else()
  set(_vq_default_prefix "/var/cache/veltrasquimore-windeps/current")
endif()
set(VQ_WINDEPS_PREFIX "${_vq_default_prefix}" CACHE PATH "Windows dependency prefix made by scripts/deps")
set(_p "${VQ_WINDEPS_PREFIX}")

foreach(_f IN ITEMS curl/lib/libcurl.a re2/lib/libre2.a zstd/lib/libzstd.a sqlite3/sqlite3.c
                    googletest/lib/libgtest.a delay/libcrypt32_delay.a headers/include/nlohmann/json.hpp)
  if(NOT EXISTS "${_p}/${_f}")
    message(FATAL_ERROR "Windows dependency ${_p}/${_f} is missing: run scripts/deps and pass "
                        "-DVQ_WINDEPS_PREFIX=<the folder it prints>")
  endif()
endforeach()

find_package(Threads REQUIRED)

# zlib: Debian's libz-mingw-w64-dev in the mingw sysroot.
find_library(VQ_MINGW_ZLIB NAMES libz.a REQUIRED)
add_library(vq::zlib STATIC IMPORTED)
set_target_properties(vq::zlib PROPERTIES IMPORTED_LOCATION "${VQ_MINGW_ZLIB}")

# System DLLs that are not known DLLs are delay-loaded: they stay out of the
# import table and load on first use, from the system folder only (the
# programs call base::HardenProcessStart first).
function(vq_delay_lib name)
  add_library(vq::delay_${name} STATIC IMPORTED)
  set_target_properties(vq::delay_${name} PROPERTIES IMPORTED_LOCATION "${_p}/delay/lib${name}_delay.a")
endfunction()
foreach(_dll IN ITEMS crypt32 bcrypt secur32 iphlpapi userenv shlwapi ncrypt)
  vq_delay_lib(${_dll})
endforeach()

add_library(vq::curl STATIC IMPORTED)
set_target_properties(vq::curl PROPERTIES
  IMPORTED_LOCATION "${_p}/curl/lib/libcurl.a"
  INTERFACE_INCLUDE_DIRECTORIES "${_p}/curl/include"
  INTERFACE_COMPILE_DEFINITIONS CURL_STATICLIB
  INTERFACE_LINK_LIBRARIES "vq::zlib;ws2_32;vq::delay_crypt32;vq::delay_bcrypt;vq::delay_secur32;vq::delay_iphlpapi")

add_library(vq::re2 STATIC IMPORTED)
set_target_properties(vq::re2 PROPERTIES
  IMPORTED_LOCATION "${_p}/re2/lib/libre2.a"
  INTERFACE_INCLUDE_DIRECTORIES "${_p}/re2/include"
  INTERFACE_LINK_LIBRARIES Threads::Threads)

add_library(vq::zstd STATIC IMPORTED)
set_target_properties(vq::zstd PROPERTIES
  IMPORTED_LOCATION "${_p}/zstd/lib/libzstd.a"
  INTERFACE_INCLUDE_DIRECTORIES "${_p}/zstd/include")

# SQLite from its amalgamation, compiled here.
add_library(vq_sqlite3 STATIC "${_p}/sqlite3/sqlite3.c")
set_target_properties(vq_sqlite3 PROPERTIES LINKER_LANGUAGE C C_STANDARD 11)
target_include_directories(vq_sqlite3 SYSTEM PUBLIC "${_p}/sqlite3")
# The options of Debian's build (the host library), so that both builds
# behave alike; but no extension loading and no fts3_tokenizer(), so nothing
# can load code by a name that data chooses.
target_compile_definitions(vq_sqlite3 PRIVATE
  SQLITE_THREADSAFE=1 SQLITE_USE_URI=1 SQLITE_SECURE_DELETE SQLITE_ENABLE_COLUMN_METADATA
  SQLITE_ENABLE_FTS3 SQLITE_ENABLE_FTS3_PARENTHESIS SQLITE_ENABLE_RTREE=1 SQLITE_SOUNDEX=1
  SQLITE_ENABLE_UNLOCK_NOTIFY SQLITE_ENABLE_DBSTAT_VTAB SQLITE_ALLOW_ROWID_IN_VIEW
  SQLITE_LIKE_DOESNT_MATCH_BLOBS SQLITE_MAX_SCHEMA_RETRY=25 SQLITE_ENABLE_PREUPDATE_HOOK
  SQLITE_ENABLE_SESSION SQLITE_ENABLE_STMTVTAB SQLITE_MAX_VARIABLE_NUMBER=250000
  SQLITE_OMIT_LOAD_EXTENSION=1)
target_compile_options(vq_sqlite3 PRIVATE -O2 -w)
add_library(vq::sqlite3 ALIAS vq_sqlite3)

# Crypto is Windows CNG (bound at run time); TLS is Schannel inside curl.
add_library(vq::crypto INTERFACE IMPORTED)
add_library(vq::ssl INTERFACE IMPORTED)

add_library(vq::toml INTERFACE IMPORTED)
set_target_properties(vq::toml PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${_p}/headers/include"
  INTERFACE_COMPILE_DEFINITIONS "TOML_EXCEPTIONS=0;TOML_HEADER_ONLY=1")
add_library(vq::nlohmann INTERFACE IMPORTED)
set_target_properties(vq::nlohmann PROPERTIES
  INTERFACE_INCLUDE_DIRECTORIES "${_p}/headers/include")

add_library(vq::gtest STATIC IMPORTED)
set_target_properties(vq::gtest PROPERTIES
  IMPORTED_LOCATION "${_p}/googletest/lib/libgtest.a"
  INTERFACE_INCLUDE_DIRECTORIES "${_p}/googletest/include"
  INTERFACE_LINK_LIBRARIES Threads::Threads)
add_library(vq::gmock STATIC IMPORTED)
set_target_properties(vq::gmock PROPERTIES
  IMPORTED_LOCATION "${_p}/googletest/lib/libgmock.a"
  INTERFACE_LINK_LIBRARIES vq::gtest)
add_library(vq::gtest_main STATIC IMPORTED)
set_target_properties(vq::gtest_main PROPERTIES
  IMPORTED_LOCATION "${_p}/googletest/lib/libgtest_main.a"
  INTERFACE_LINK_LIBRARIES vq::gtest)
add_library(vq_gtest_main INTERFACE)
target_link_libraries(vq_gtest_main INTERFACE vq::gtest_main vq::gmock vq::gtest Threads::Threads)
