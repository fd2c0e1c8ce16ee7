find_package(Threads REQUIRED)

if(WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/WindowsDependencies.cmake)
else()
  find_package(nlohmann_json 3.2 REQUIRED)

  # Debian ships cpp-httplib as a shared library with a pkg-config file; its Cflags
  # carry the feature macros the library was built with, which must match.
  find_package(PkgConfig REQUIRED)
  pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
  add_library(tarnquill::httplib INTERFACE IMPORTED)
  target_link_libraries(tarnquill::httplib INTERFACE PkgConfig::HTTPLIB)
endif()
