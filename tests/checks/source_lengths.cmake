# Fails when a function in the sources is longer than 60 lines (from its
# first line to its closing brace; a lambda counts on its own, and inside the
# function that holds it) or a file longer than 600 lines: past that a reader
# no longer sees one job at a time. Universal Ctags finds the functions; the
# check fails, never skips, when it is missing, since passing without
# measuring would say nothing.
# Run as: cmake -DSOURCE_DIR=<src folder> -P source_lengths.cmake

cmake_minimum_required(VERSION 3.25)

set(longest_function 60)
set(longest_file 600)

if(NOT DEFINED SOURCE_DIR OR NOT IS_DIRECTORY "${SOURCE_DIR}")
  message(FATAL_ERROR "source_lengths: give -DSOURCE_DIR=<the src folder>")
endif()

find_program(ctags NAMES ctags-universal universal-ctags ctags NO_CACHE)
if(NOT ctags)
  message(FATAL_ERROR "source_lengths: no ctags on PATH: install Universal Ctags (Debian: universal-ctags)")
endif()
execute_process(COMMAND "${ctags}" --version OUTPUT_VARIABLE version RESULT_VARIABLE version_status ERROR_QUIET)
if(NOT version_status EQUAL 0 OR NOT version MATCHES "^Universal Ctags")
  message(FATAL_ERROR "source_lengths: ${ctags} is not Universal Ctags (Debian: universal-ctags), which alone "
                      "tells where a function ends")
endif()

# ---------------------------------------------------------------------------
# Functions: one line per definition, "file<TAB>first line<TAB>last line<TAB>name".
# ---------------------------------------------------------------------------

execute_process(
  COMMAND "${ctags}" --options=NONE -R --languages=C++ --kinds-C++=f --fields=+ne -x
          "--_xformat=%F\t%n\t%{end}\t%N" .
  WORKING_DIRECTORY "${SOURCE_DIR}"
  OUTPUT_VARIABLE tags
  ERROR_VARIABLE tags_errors
  RESULT_VARIABLE tags_status)
if(NOT tags_status EQUAL 0)
  message(FATAL_ERROR "source_lengths: ctags failed (${tags_status}): ${tags_errors}")
endif()
string(REPLACE ";" "\\;" tags "${tags}")
string(REPLACE "\n" ";" tags "${tags}")
list(FILTER tags EXCLUDE REGEX "^$")
if(NOT tags)
  message(FATAL_ERROR "source_lengths: ctags found no function under ${SOURCE_DIR}")
endif()

set(long_functions "")
foreach(tag IN LISTS tags)
  if(NOT tag MATCHES "^([^\t]+)\t([0-9]+)\t([0-9]+)\t(.*)$")
    message(FATAL_ERROR "source_lengths: a function ctags did not measure: ${tag}")
  endif()
  set(file "${CMAKE_MATCH_1}")
  set(first "${CMAKE_MATCH_2}")
  set(name "${CMAKE_MATCH_4}")
  math(EXPR length "${CMAKE_MATCH_3} - ${first} + 1")
  if(length GREATER longest_function)
    string(REGEX REPLACE "^\\./" "" file "${file}")
    if(name MATCHES "^__anon")
      set(name "a lambda")
    endif()
    list(APPEND long_functions "${file}:${first}: ${name}, ${length} lines")
  endif()
endforeach()

# ---------------------------------------------------------------------------
# Files: every file under the folder, counted as wc -l counts.
# ---------------------------------------------------------------------------

file(GLOB_RECURSE files RELATIVE "${SOURCE_DIR}" "${SOURCE_DIR}/*")
set(long_files "")
foreach(file IN LISTS files)
  file(READ "${SOURCE_DIR}/${file}" content)
  string(REGEX REPLACE "[^\n]" "" newlines "${content}")
  string(LENGTH "${newlines}" lines)
  if(lines GREATER longest_file)
    list(APPEND long_files "${file}: ${lines} lines")
  endif()
endforeach()

set(faults "")
if(long_functions)
  list(SORT long_functions COMPARE NATURAL)
  list(JOIN long_functions "\n  " listed)
  string(APPEND faults "\nfunctions longer than ${longest_function} lines:\n  ${listed}")
endif()
if(long_files)
  list(SORT long_files COMPARE NATURAL)
  list(JOIN long_files "\n  " listed)
  string(APPEND faults "\nfiles longer than ${longest_file} lines:\n  ${listed}")
endif()
if(faults)
  message(FATAL_ERROR "source_lengths: split these into pieces with one job each:${faults}")
endif()
list(LENGTH tags functions)
list(LENGTH files checked)
message(STATUS "source_lengths: ${functions} functions within ${longest_function} lines, "
               "${checked} files within ${longest_file}")
