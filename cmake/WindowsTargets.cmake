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
set(RC_COPYRIGHT "Copyright © 2026 Quorvane")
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

# --- Distribution: Tarnquill-win64.zip holds both executables at its top with
# a short Korean README.txt and the program's LICENSE.txt, and the bundle
# directory that the packaged program reads: bundle/templates and, when one is
# supplied, bundle/ffmpeg.exe. The ffmpeg.exe may be named at configure time
# (TARNQUILL_FFMPEG_EXE) or when packaging, by the environment variable of the
# same name:
#   TARNQUILL_FFMPEG_EXE=/path/to/ffmpeg.exe cmake --build build-win --target package
# A zip with ffmpeg.exe may be passed on only with ffmpeg's licence and word of
# where its source is: LICENSES/ffmpeg holds the licence files that lie beside
# the given ffmpeg.exe (else the GPL, version 3, which builds with libx264
# carry), and SOURCE.txt, which names the build where its package says it
# (an npm package's package.json) and where the source is
# (TARNQUILL_FFMPEG_SOURCE, by default FFmpeg's own source archive and git).
set(TARNQUILL_FFMPEG_EXE "" CACHE FILEPATH "ffmpeg.exe to put into the zip's bundle directory")
set(TARNQUILL_FFMPEG_SOURCE "" CACHE STRING "Where the source of that ffmpeg.exe is, for the zip")
set(TARNQUILL_GPL3_TEXT /usr/share/common-licenses/GPL-3 CACHE FILEPATH
    "The GNU GPL, version 3, for an ffmpeg.exe that comes without its licence text")
install(TARGETS tarnquill-app tarnquill RUNTIME DESTINATION .)
install(DIRECTORY templates/ DESTINATION bundle/templates)
install(FILES LICENSE DESTINATION . RENAME LICENSE.txt)
string(CONFIGURE [[
  # Notepad of every Windows 10 reads CRLF.
  file(READ "@CMAKE_CURRENT_SOURCE_DIR@/cmake/windows/zip/README.txt" _readme)
  string(REPLACE "\n" "\r\n" _readme "${_readme}")
  file(WRITE "${CMAKE_INSTALL_PREFIX}/README.txt" "${_readme}")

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

    get_filename_component(_from "${_ffmpeg}" DIRECTORY)
    set(_licenses "${CMAKE_INSTALL_PREFIX}/LICENSES/ffmpeg")
    file(GLOB _beside LIST_DIRECTORIES false "${_from}/LICENSE*" "${_from}/COPYING*")
    if(_beside)
      file(INSTALL ${_beside} DESTINATION "${_licenses}")
    else()
      if(NOT EXISTS "@TARNQUILL_GPL3_TEXT@")
        message(FATAL_ERROR "No licence text for ffmpeg.exe: TARNQUILL_GPL3_TEXT names no file")
      endif()
      file(INSTALL "@TARNQUILL_GPL3_TEXT@" DESTINATION "${_licenses}")
      file(RENAME "${_licenses}/GPL-3" "${_licenses}/COPYING.GPLv3.txt")
    endif()

    set(_build "")
    set(_home "")
    if(EXISTS "${_from}/package.json")
      file(READ "${_from}/package.json" _package)
      string(JSON _build ERROR_VARIABLE _no GET "${_package}" ffmpeg)
      string(JSON _home ERROR_VARIABLE _no GET "${_package}" homepage)
      if(_build MATCHES "-NOTFOUND$")
        set(_build "")
      endif()
      if(_home MATCHES "-NOTFOUND$")
        set(_home "")
      endif()
    endif()
    set(_source "$ENV{TARNQUILL_FFMPEG_SOURCE}")
    if(NOT _source)
      set(_source "@TARNQUILL_FFMPEG_SOURCE@")
    endif()
    if(NOT _source)
      set(_source "https://ffmpeg.org/download.html#get-sources\r\n  git: https://git.ffmpeg.org/ffmpeg.git")
      if(_build MATCHES "-([0-9a-f]+)$")
        string(APPEND _source " (revision ${CMAKE_MATCH_1})")
      endif()
    endif()
    set(_text "bundle\\ffmpeg.exe는 FFmpeg(https://ffmpeg.org) 프로그램입니다. GNU GPL 라이선스로\r\n")
    string(APPEND _text "배포되며, 라이선스 전문은 이 폴더에 있습니다.\r\n")
    string(APPEND _text "bundle\\ffmpeg.exe is FFmpeg (https://ffmpeg.org), distributed under the GNU GPL;\r\n")
    string(APPEND _text "its licence text is in this folder.\r\n\r\n")
    if(_build)
      string(APPEND _text "빌드 (build): ${_build}\r\n")
    endif()
    if(_home)
      string(APPEND _text "빌드한 곳 (built by): ${_home}\r\n")
    endif()
    string(APPEND _text "소스 코드 (source code):\r\n  ${_source}\r\n")
    file(WRITE "${_licenses}/SOURCE.txt" "${_text}")
  endif()
]] _install_ffmpeg @ONLY)
install(CODE "${_install_ffmpeg}")
set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME Tarnquill)
set(CPACK_PACKAGE_FILE_NAME Tarnquill-win64)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
set(CPACK_STRIP_FILES ON)
include(CPack)
