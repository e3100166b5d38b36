# The build refuses an include of a layer a library has not declared (each
# folder's include root holds that folder alone, src/CMakeLists.txt). This
# check fails on what the build cannot see:
#  - an include by a relative path ("../ftp/...", "./x"), which would find
#    a header beside the file past the include roots;
#  - GLFW and Dear ImGui: GLFW's header is a system one any file could
#    reach, and only shell/ and the per-system GUI helpers
#    (platform/<system>/gui/) may draw;
#  - one system's own headers (platform/linux/, platform/windows/): only
#    platform/ itself includes them, everything else uses the interface.
# Run as: cmake -DSOURCE_DIR=<src folder> -P layer_includes.cmake

cmake_minimum_required(VERSION 3.25)

if(NOT DEFINED SOURCE_DIR OR NOT IS_DIRECTORY "${SOURCE_DIR}")
  message(FATAL_ERROR "layer_includes: give -DSOURCE_DIR=<the src folder>")
endif()

set(relative_include_pattern "^[ \t]*#[ \t]*include[ \t]*\"\\.")
set(system_include_pattern "^[ \t]*#[ \t]*include[ \t]*[\"<]platform/(linux|windows)/")
set(gui_include_pattern "^[ \t]*#[ \t]*include[ \t]*[\"<](imgui|backends/imgui|GLFW/)")

file(GLOB_RECURSE sources RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/*.cpp" "${SOURCE_DIR}/*.hpp"
  "${SOURCE_DIR}/*.h" "${SOURCE_DIR}/*.c")
if(NOT sources)
  message(FATAL_ERROR "layer_includes: no sources under ${SOURCE_DIR}")
endif()

set(faults "")
foreach(source IN LISTS sources)
  string(REGEX MATCH "^[^/]+" top_folder "${source}")
  set(may_draw FALSE)
  if(source MATCHES "^shell/" OR source MATCHES "^platform/[^/]+/gui/")
    set(may_draw TRUE)
  endif()

  file(STRINGS "${SOURCE_DIR}/${source}" includes REGEX "^[ \t]*#[ \t]*include")
  foreach(line IN LISTS includes)
    if(line MATCHES "${relative_include_pattern}")
      list(APPEND faults "${source}: ${line} (includes name the layer's folder, never a relative path)")
    endif()
    if(NOT top_folder STREQUAL "platform" AND line MATCHES "${system_include_pattern}")
      list(APPEND faults "${source}: ${line} (only platform/ includes one system's own headers)")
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
