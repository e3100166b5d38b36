# Fails when a source file reaches across the layers the folders stand for:
#  - the engine's folders (everything but shell/ and main.cpp) never include
#    a shell/ header: the engine compiles and is tested without the window;
#  - only shell/ and the per-system GUI helpers (platform/<system>/gui/)
#    include Dear ImGui or GLFW, so nothing else can start drawing.
# Run as: cmake -DSOURCE_DIR=<src folder> -P layer_includes.cmake

cmake_minimum_required(VERSION 3.25)

if(NOT DEFINED SOURCE_DIR OR NOT IS_DIRECTORY "${SOURCE_DIR}")
  message(FATAL_ERROR "layer_includes: give -DSOURCE_DIR=<the src folder>")
endif()

set(engine_folders platform upload config ftp sftp coordination common pictures)
set(shell_include_pattern "^[ \t]*#[ \t]*include[ \t]*[\"<]shell/")
set(gui_include_pattern "^[ \t]*#[ \t]*include[ \t]*[\"<](imgui|backends/imgui|GLFW/)")

file(GLOB_RECURSE sources RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/*.cpp" "${SOURCE_DIR}/*.hpp"
  "${SOURCE_DIR}/*.h" "${SOURCE_DIR}/*.c")
if(NOT sources)
  message(FATAL_ERROR "layer_includes: no sources under ${SOURCE_DIR}")
endif()

set(faults "")
foreach(source IN LISTS sources)
  string(REGEX MATCH "^[^/]+" top_folder "${source}")
  set(in_engine FALSE)
  if(top_folder IN_LIST engine_folders)
    set(in_engine TRUE)
  endif()
  set(may_draw FALSE)
  if(source MATCHES "^shell/" OR source MATCHES "^platform/[^/]+/gui/")
    set(may_draw TRUE)
  endif()

  file(STRINGS "${SOURCE_DIR}/${source}" includes REGEX "^[ \t]*#[ \t]*include")
  foreach(line IN LISTS includes)
    if(in_engine AND line MATCHES "${shell_include_pattern}")
      list(APPEND faults "${source}: ${line} (the engine never includes the shell)")
    endif()
    if(NOT may_draw AND line MATCHES "${gui_include_pattern}")
      list(APPEND faults "${source}: ${line} (only shell/ and platform/<system>/gui/ draw)")
    endif()
  endforeach()
endforeach()

if(faults)
  list(JOIN faults "\n  " listed)
  message(FATAL_ERROR "layer_includes: includes across the layers:\n  ${listed}")
endif()
list(LENGTH sources checked)
message(STATUS "layer_includes: ${checked} files keep to their layers")
