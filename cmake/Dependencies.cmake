find_package(Threads REQUIRED)

if(WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/WindowsDependencies.cmake)
else()
  find_package(nlohmann_json 3.2 REQUIRED)

  # Boost.Beast and Boost.Asio, header-only (Boost.System is header-only too).
  find_package(Boost 1.81 REQUIRED)
  add_library(tarnquill::boost INTERFACE IMPORTED)
  target_link_libraries(tarnquill::boost INTERFACE Boost::headers)

  # Only the benchmarks' reference server still uses cpp-httplib.
  if(TARNQUILL_BUILD_BENCH)
    find_package(PkgConfig REQUIRED)
    pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
    add_library(tarnquill::httplib INTERFACE IMPORTED)
    target_link_libraries(tarnquill::httplib INTERFACE PkgConfig::HTTPLIB)
  endif()
endif()
# GCC warns that ThreadSanitizer does not model the fences inlined from Asio;
# that is Asio's affair, not this code's.
if(TARNQUILL_SANITIZE MATCHES "thread" AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(tarnquill::boost INTERFACE -Wno-tsan)
endif()
