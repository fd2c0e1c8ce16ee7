# Fails when a source of a layer includes a header of a layer above it, or any
# header by a relative path ("../app/settings.h"), which no include root stops. The
# layers, lowest first: text, platform, converter and http (beside each other:
# neither includes the other), app.
#   cmake -DSOURCE_DIR=<project root> -P tests/layers_test.cmake
cmake_minimum_required(VERSION 3.20)
set(allowed_text text)
set(allowed_platform text platform)
set(allowed_converter text platform converter)
set(allowed_http text platform http)
set(allowed_app text platform converter http app)
set(layers text platform converter http app)

set(faults "")
foreach(layer IN LISTS layers)
  file(GLOB_RECURSE sources "${SOURCE_DIR}/src/${layer}/*.h" "${SOURCE_DIR}/src/${layer}/*.cpp")
  foreach(source IN LISTS sources)
    # A relative include reaches any layer, whatever the include roots.
    file(STRINGS "${source}" relative REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<][^\">]*\\.\\./")
    foreach(line IN LISTS relative)
      file(RELATIVE_PATH rel "${SOURCE_DIR}" "${source}")
      list(APPEND faults "${rel}: a relative include: ${line}")
    endforeach()
    file(STRINGS "${source}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"[a-z_]+/")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([a-z_]+)/.*" "\\1" target "${line}")
      if(NOT target IN_LIST layers)
        continue()
      endif()
      if(NOT target IN_LIST allowed_${layer})
        file(RELATIVE_PATH rel "${SOURCE_DIR}" "${source}")
        list(APPEND faults "${rel}: ${layer} includes ${target}: ${line}")
      endif()
    endforeach()
  endforeach()
endforeach()

if(faults)
  list(JOIN faults "\n" text)
  message(FATAL_ERROR "Includes that point up a layer:\n${text}")
endif()
list(LENGTH layers count)
message(STATUS "${count} layers, every include points down")
