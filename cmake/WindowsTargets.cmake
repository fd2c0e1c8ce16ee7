# What the Windows build adds to the targets: the UTF-16 boundary, the system
# libraries, and the distribution zip.
target_sources(tarnquill_platform PRIVATE src/platform/unicode_windows.cpp)
target_link_libraries(tarnquill_platform PUBLIC shell32 ole32 user32 advapi32)

# --- Resources of both executables: the application manifest, the icon (drawn
# at build time) and the version information, compiled by windres.
enable_language(RC)
find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(TARNQUILL_VERSION_QUAD "${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH}.0")
set(RC_VERSION_COMMAS "${PROJECT_VERSION_MAJOR},${PROJECT_VERSION_MINOR},${PROJECT_VERSION_PATCH},0")
set(RC_MANIFEST "${CMAKE_BINARY_DIR}/tarnquill.manifest")
set(RC_ICON "${CMAKE_BINARY_DIR}/tarnquill.ico")
configure_file(cmake/windows/tarnquill.manifest "${RC_MANIFEST}" @ONLY)
add_custom_command(OUTPUT "${RC_ICON}"
  COMMAND Python3::Interpreter ${CMAKE_CURRENT_SOURCE_DIR}/cmake/windows/draw_icon.py "${RC_ICON}"
  DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/cmake/windows/draw_icon.py
  COMMENT "Drawing the program's icon")
add_custom_target(tarnquill_icon DEPENDS "${RC_ICON}")
foreach(target tarnquill tarnquill-app)
  set(RC_NAME ${target})
  set(RC_FILE_NAME ${target}.exe)
  if(target STREQUAL "tarnquill")
    set(RC_DESCRIPTION "Tarnquill 동영상 변환기 (콘솔)")
  else()
    set(RC_DESCRIPTION "Tarnquill 동영상 변환기")
  endif()
  set(rc "${CMAKE_BINARY_DIR}/${target}.rc")
  configure_file(cmake/windows/resources.rc.in "${rc}" @ONLY)
  set_source_files_properties("${rc}" PROPERTIES OBJECT_DEPENDS "${RC_ICON};${RC_MANIFEST}")
  target_sources(${target} PRIVATE "${rc}")
  add_dependencies(${target} tarnquill_icon)
endforeach()

# --- Distribution: Tarnquill-win64.zip holds both executables at its top, and
# the bundle directory that the packaged program reads: bundle/templates and,
# when one is supplied, bundle/ffmpeg.exe. The ffmpeg.exe may be named at
# configure time (TARNQUILL_FFMPEG_EXE) or when packaging, by the environment
# variable of the same name:
#   TARNQUILL_FFMPEG_EXE=/path/to/ffmpeg.exe cmake --build build-win --target package
set(TARNQUILL_FFMPEG_EXE "" CACHE FILEPATH "ffmpeg.exe to put into the zip's bundle directory")
install(TARGETS tarnquill-app tarnquill RUNTIME DESTINATION .)
install(DIRECTORY templates/ DESTINATION bundle/templates)
string(CONFIGURE [[
  set(_ffmpeg "$ENV{TARNQUILL_FFMPEG_EXE}")
  if(NOT _ffmpeg)
    set(_ffmpeg "@TARNQUILL_FFMPEG_EXE@")
  endif()
  if(_ffmpeg)
    if(NOT EXISTS "${_ffmpeg}")
      message(FATAL_ERROR "TARNQUILL_FFMPEG_EXE names no file: ${_ffmpeg}")
    endif()
    file(REAL_PATH "${_ffmpeg}" _ffmpeg)
    file(INSTALL "${_ffmpeg}" DESTINATION "${CMAKE_INSTALL_PREFIX}/bundle" RENAME ffmpeg.exe)
  endif()
]] _install_ffmpeg @ONLY)
install(CODE "${_install_ffmpeg}")
set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME Tarnquill)
set(CPACK_PACKAGE_FILE_NAME Tarnquill-win64)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
set(CPACK_STRIP_FILES ON)
include(CPack)
