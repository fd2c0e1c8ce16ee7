# Libraries for the Windows build. Debian's binary packages are built for Linux,
# so the header-only parts are taken from their Debian sources and compiled here:
# cpp-httplib from Debian's source package of the same version as the Linux
# build uses (unpacked into the build directory, patches applied), nlohmann/json
# from its header package, GoogleTest from /usr/src/googletest.

set(TARNQUILL_DEPS_DIR ${CMAKE_BINARY_DIR}/_deps)

# Windows 10 API; <windows.h> without the rarely used parts and without the
# min/max macros.
add_compile_definitions(_WIN32_WINNT=0x0A00 WINVER=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX
                        UNICODE _UNICODE)

# --- nlohmann/json: Debian's header, copied so no Linux include directory is
# put on the Windows compiler's path.
find_file(TARNQUILL_JSON_HPP nlohmann/json.hpp PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH
          NO_DEFAULT_PATH)
if(NOT TARNQUILL_JSON_HPP)
  message(FATAL_ERROR "nlohmann/json.hpp not found: install nlohmann-json3-dev")
endif()
get_filename_component(_json_dir ${TARNQUILL_JSON_HPP} DIRECTORY)
file(COPY ${_json_dir} DESTINATION ${TARNQUILL_DEPS_DIR}/include)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
target_include_directories(nlohmann_json::nlohmann_json SYSTEM INTERFACE
                           ${TARNQUILL_DEPS_DIR}/include)

# --- cpp-httplib: the full single header from Debian's source package.
set(TARNQUILL_HTTPLIB_VERSION "" CACHE STRING
    "Debian version of the cpp-httplib source package (default: that of the installed libcpp-httplib-dev)")
if(NOT TARNQUILL_HTTPLIB_VERSION)
  execute_process(COMMAND dpkg-query -W -f=\${source:Version} libcpp-httplib-dev
                  OUTPUT_VARIABLE TARNQUILL_HTTPLIB_VERSION RESULT_VARIABLE _rc
                  ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT _rc EQUAL 0 OR NOT TARNQUILL_HTTPLIB_VERSION)
    message(FATAL_ERROR "libcpp-httplib-dev is not installed: its version chooses the source")
  endif()
endif()
set(TARNQUILL_HTTPLIB_SRC ${TARNQUILL_DEPS_DIR}/cpp-httplib-${TARNQUILL_HTTPLIB_VERSION})
execute_process(
  COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/fetch-debian-source.sh cpp-httplib
          ${TARNQUILL_HTTPLIB_VERSION} ${TARNQUILL_HTTPLIB_SRC} ${TARNQUILL_DEPS_DIR}/apt
  RESULT_VARIABLE _rc)
if(NOT _rc EQUAL 0 OR NOT EXISTS ${TARNQUILL_HTTPLIB_SRC}/httplib.h)
  message(FATAL_ERROR "could not unpack the cpp-httplib ${TARNQUILL_HTTPLIB_VERSION} source package")
endif()
message(STATUS "cpp-httplib for Windows: ${TARNQUILL_HTTPLIB_SRC}")
add_library(tarnquill::httplib INTERFACE IMPORTED)
# Only the header goes on the include path.
file(COPY ${TARNQUILL_HTTPLIB_SRC}/httplib.h DESTINATION ${TARNQUILL_DEPS_DIR}/httplib-include)
target_include_directories(tarnquill::httplib SYSTEM INTERFACE ${TARNQUILL_DEPS_DIR}/httplib-include)
target_link_libraries(tarnquill::httplib INTERFACE ws2_32)

# --- Boost, header-only (Asio): Debian's headers through a directory that holds
# only a link to them, so no other Linux header reaches the Windows compiler.
if(NOT TARGET Boost::headers)
  find_path(TARNQUILL_BOOST_INCLUDE boost/version.hpp PATHS /usr/include
            NO_CMAKE_FIND_ROOT_PATH NO_DEFAULT_PATH)
  if(NOT TARNQUILL_BOOST_INCLUDE)
    message(FATAL_ERROR "Boost headers not found: install libboost1.81-dev")
  endif()
  file(MAKE_DIRECTORY ${TARNQUILL_DEPS_DIR}/boost-include)
  file(CREATE_LINK ${TARNQUILL_BOOST_INCLUDE}/boost ${TARNQUILL_DEPS_DIR}/boost-include/boost
       SYMBOLIC)
  add_library(Boost::headers INTERFACE IMPORTED)
  target_include_directories(Boost::headers SYSTEM INTERFACE ${TARNQUILL_DEPS_DIR}/boost-include)
  target_link_libraries(Boost::headers INTERFACE ws2_32 mswsock)
endif()

# --- GoogleTest, built from Debian's source for the Windows target.
if(TARNQUILL_BUILD_TESTS AND NOT TARGET GTest::gtest)
  set(TARNQUILL_GTEST_SRC /usr/src/googletest CACHE PATH "GoogleTest source tree")
  if(NOT EXISTS ${TARNQUILL_GTEST_SRC}/CMakeLists.txt)
    message(FATAL_ERROR "GoogleTest source not found at ${TARNQUILL_GTEST_SRC}: install googletest")
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  add_subdirectory(${TARNQUILL_GTEST_SRC} ${TARNQUILL_DEPS_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
  # GoogleTest's own build defines the GTest:: targets.
  # Test discovery runs the test programs, under Wine: at test time, inside the
  # test's own environment, not while building.
  set(CMAKE_GTEST_DISCOVER_TESTS_DISCOVERY_MODE PRE_TEST)
endif()
