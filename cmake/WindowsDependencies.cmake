# Libraries for the Windows build. Debian's binary packages are built for Linux,
# so only header-only parts and sources are used: Boost.Beast/Asio and
# nlohmann/json from their header packages, GoogleTest from /usr/src/googletest.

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

# --- Boost.Beast and Boost.Asio: header-only, from Debian's libboost1.81-dev.
# The include folder holds nothing but a link to /usr/include/boost, so no
# other Linux header reaches the Windows compiler.
find_path(TARNQUILL_BOOST_ROOT boost/beast.hpp PATHS /usr/include NO_CMAKE_FIND_ROOT_PATH
          NO_DEFAULT_PATH)
if(NOT TARNQUILL_BOOST_ROOT)
  message(FATAL_ERROR "boost/beast.hpp not found: install libboost1.81-dev")
endif()
set(_boost_include ${TARNQUILL_DEPS_DIR}/boost-include)
file(MAKE_DIRECTORY ${_boost_include})
file(CREATE_LINK ${TARNQUILL_BOOST_ROOT}/boost ${_boost_include}/boost SYMBOLIC)
add_library(Boost::headers INTERFACE IMPORTED)
target_include_directories(Boost::headers SYSTEM INTERFACE ${_boost_include})
target_link_libraries(Boost::headers INTERFACE ws2_32 mswsock)
add_library(tarnquill::boost INTERFACE IMPORTED)
target_link_libraries(tarnquill::boost INTERFACE Boost::headers)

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
