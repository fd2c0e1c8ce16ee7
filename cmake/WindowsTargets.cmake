# What the Windows build adds to the targets: the UTF-16 boundary, the system
# libraries, and the distribution zip.
target_sources(tarnquill_core PRIVATE src/platform/unicode_windows.cpp)
target_link_libraries(tarnquill_core PUBLIC shell32 ole32)
