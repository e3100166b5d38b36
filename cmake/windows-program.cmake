# orbisk.exe as Windows users get it: a graphical-subsystem program (no
# console window opens; errors still reach the console it was started from,
# see platform/error_report.hpp) with its icon, version and manifest as
# resources; the fonts it falls back on when Windows lacks its own, with
# their licences, in fonts/ and licences/ beside it, as the packages lay
# them out; and the target that makes the installer and the portable zip.
#
# The tools come from Debian (scripts/install-deps): rsvg-convert
# (librsvg2-bin) and icotool (icoutils) for the icon, makensis (nsis) and zip
# for the packages.
set(packaging_dir ${PROJECT_SOURCE_DIR}/packaging)
find_program(ORBISK_RSVG_CONVERT rsvg-convert REQUIRED)
find_program(ORBISK_ICOTOOL icotool REQUIRED)

set_target_properties(orbisk PROPERTIES WIN32_EXECUTABLE TRUE)

# The icon, drawn once as SVG, rendered at the sizes Windows asks for (the
# 256-pixel one kept as PNG inside the .ico, as Windows expects).
set(icon_svg ${packaging_dir}/orbisk-icon.svg)
set(icon_dir ${PROJECT_BINARY_DIR}/icon)
set(ORBISK_ICON_FILE ${icon_dir}/orbisk.ico)
set(icon_pngs "")
foreach(size 16 20 24 32 40 48 64 256)
  set(png ${icon_dir}/orbisk-${size}.png)
  add_custom_command(OUTPUT ${png}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${icon_dir}
    COMMAND ${ORBISK_RSVG_CONVERT} -w ${size} -h ${size} -o ${png} ${icon_svg}
    DEPENDS ${icon_svg} VERBATIM)
  list(APPEND icon_pngs ${png})
endforeach()
list(POP_BACK icon_pngs icon_png_256)
add_custom_command(OUTPUT ${ORBISK_ICON_FILE}
  COMMAND ${ORBISK_ICOTOOL} -c -o ${ORBISK_ICON_FILE} ${icon_pngs} -r ${icon_png_256}
  DEPENDS ${icon_pngs} ${icon_png_256} VERBATIM)

set(ORBISK_MANIFEST_FILE ${PROJECT_BINARY_DIR}/orbisk.exe.manifest)
configure_file(${packaging_dir}/windows/orbisk.exe.manifest.in ${ORBISK_MANIFEST_FILE} @ONLY)
configure_file(${packaging_dir}/windows/orbisk.rc.in ${PROJECT_BINARY_DIR}/orbisk.rc @ONLY)
target_sources(orbisk PRIVATE ${PROJECT_BINARY_DIR}/orbisk.rc)
set_source_files_properties(${PROJECT_BINARY_DIR}/orbisk.rc PROPERTIES
  OBJECT_DEPENDS "${ORBISK_ICON_FILE};${ORBISK_MANIFEST_FILE}")

# The fonts shipped with the program, from the Debian packages the build
# already installs (fonts-dejavu-core, fonts-noto-color-emoji), each with its
# package's copyright file as its licence.
function(orbisk_find_shipped variable name)
  find_file(${variable} ${name} PATHS ${ARGN} NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH REQUIRED)
endfunction()
orbisk_find_shipped(ORBISK_DEJAVU_SANS DejaVuSans.ttf /usr/share/fonts/truetype/dejavu)
orbisk_find_shipped(ORBISK_DEJAVU_SANS_BOLD DejaVuSans-Bold.ttf /usr/share/fonts/truetype/dejavu)
orbisk_find_shipped(ORBISK_DEJAVU_MONO DejaVuSansMono.ttf /usr/share/fonts/truetype/dejavu)
orbisk_find_shipped(ORBISK_NOTO_EMOJI NotoColorEmoji.ttf /usr/share/fonts/truetype/noto)
orbisk_find_shipped(ORBISK_DEJAVU_LICENCE copyright /usr/share/doc/fonts-dejavu-core)
orbisk_find_shipped(ORBISK_NOTO_LICENCE copyright /usr/share/doc/fonts-noto-color-emoji)
set(shipped_files "")
foreach(pair "${ORBISK_DEJAVU_SANS}|fonts/DejaVuSans.ttf" "${ORBISK_DEJAVU_SANS_BOLD}|fonts/DejaVuSans-Bold.ttf"
    "${ORBISK_DEJAVU_MONO}|fonts/DejaVuSansMono.ttf"
    "${ORBISK_NOTO_EMOJI}|fonts/NotoColorEmoji.ttf" "${ORBISK_DEJAVU_LICENCE}|licences/DejaVu.txt"
    "${ORBISK_NOTO_LICENCE}|licences/NotoColorEmoji.txt")
  string(REPLACE "|" ";" pair "${pair}")
  list(GET pair 0 from)
  list(GET pair 1 to)
  add_custom_command(OUTPUT ${PROJECT_BINARY_DIR}/${to}
    COMMAND ${CMAKE_COMMAND} -E copy ${from} ${PROJECT_BINARY_DIR}/${to}
    DEPENDS ${from} VERBATIM)
  list(APPEND shipped_files ${PROJECT_BINARY_DIR}/${to})
endforeach()
add_custom_target(orbisk_shipped_files ALL DEPENDS ${shipped_files})
add_dependencies(orbisk orbisk_shipped_files)

# The installer (OrbiskSetup.exe) and the portable zip, in packages/: not
# part of the default build (makensis compresses 12 MB of fonts), made by
# scripts/package-windows.
find_program(ORBISK_MAKENSIS makensis)
find_program(ORBISK_ZIP zip)
if(ORBISK_MAKENSIS AND ORBISK_ZIP)
  set(packages_dir ${PROJECT_BINARY_DIR}/packages)
  set(setup_exe ${packages_dir}/OrbiskSetup.exe)
  set(portable_zip ${packages_dir}/Orbisk-${PROJECT_VERSION}-windows-x64.zip)
  set(portable_dir ${PROJECT_BINARY_DIR}/portable/Orbisk)
  # Shipped without its debugging information (76 MB with it, 9 without).
  set(shipped_exe ${PROJECT_BINARY_DIR}/stripped/orbisk.exe)
  add_custom_command(OUTPUT ${shipped_exe}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/stripped
    COMMAND ${CMAKE_STRIP} -o ${shipped_exe} $<TARGET_FILE:orbisk>
    DEPENDS orbisk VERBATIM)
  add_custom_command(OUTPUT ${setup_exe}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${packages_dir}
    COMMAND ${ORBISK_MAKENSIS} -V2 -INPUTCHARSET UTF8 -DVERSION=${PROJECT_VERSION}
      -DPROGRAM_DIR=${PROJECT_BINARY_DIR} -DPROGRAM_EXE=${shipped_exe} -DICON=${ORBISK_ICON_FILE}
      -DOUTFILE=${setup_exe}
      ${packaging_dir}/windows/installer.nsi
    DEPENDS ${shipped_exe} ${shipped_files} ${ORBISK_ICON_FILE} ${packaging_dir}/windows/installer.nsi VERBATIM)
  add_custom_command(OUTPUT ${portable_zip}
    COMMAND ${CMAKE_COMMAND} -E rm -rf ${PROJECT_BINARY_DIR}/portable ${portable_zip}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${portable_dir}/fonts ${portable_dir}/licences ${packages_dir}
    COMMAND ${CMAKE_COMMAND} -E copy ${shipped_exe} ${portable_dir}/
    COMMAND ${CMAKE_COMMAND} -E copy_directory ${PROJECT_BINARY_DIR}/fonts ${portable_dir}/fonts
    COMMAND ${CMAKE_COMMAND} -E copy_directory ${PROJECT_BINARY_DIR}/licences ${portable_dir}/licences
    COMMAND ${CMAKE_COMMAND} -E chdir ${PROJECT_BINARY_DIR}/portable ${ORBISK_ZIP} -q -r -X ${portable_zip} Orbisk
    DEPENDS ${shipped_exe} ${shipped_files} VERBATIM)
  add_custom_target(orbisk_packages DEPENDS ${setup_exe} ${portable_zip})
endif()
