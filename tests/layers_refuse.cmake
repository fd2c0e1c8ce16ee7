# Builds a target that the layers must refuse, and checks that it fails for
# that reason and no other.
#   cmake -DBUILD_DIR=<build tree> -DTARGET=<target> -DEXPECT=<regex> -P tests/layers_refuse.cmake
cmake_minimum_required(VERSION 3.20)
execute_process(COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target ${TARGET}
                RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE output)
if(status EQUAL 0)
  message(FATAL_ERROR "${TARGET} was built: the layers let it through")
endif()
if(NOT output MATCHES "${EXPECT}")
  message(FATAL_ERROR "${TARGET} failed, but not as expected (${EXPECT}):\n${output}")
endif()
message(STATUS "${TARGET} refused as it should be")
