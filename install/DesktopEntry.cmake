# Part of `cmake --install`: KDL's desktop entry, naming the program by its path under the prefix
# being installed to. The freedesktop desktop-entry format writes a '%' of a path as "%%", but GIO
# looks for the program by the line's first word before it expands anything, finds no file named
# with "%%", and refuses the whole entry; a lone '%' it would take for a field code. Under such a
# prefix no entry is installed: KDL is still started from <prefix>/bin/KDL and by the service.
#
# Set by the caller: LUMADEX_KDL_ENTRY_IN, the entry's template, and LUMADEX_KDL_PROGRAM.
include("${CMAKE_CURRENT_LIST_DIR}/ExecQuoting.cmake")
include("${CMAKE_CURRENT_LIST_DIR}/InstalledText.cmake")

set(entry "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/share/applications/com.vantorel.Lumadex.KDL.desktop")
lumadex_percent_refused("${LUMADEX_KDL_PROGRAM}" "la voce del desktop di KDL" GIO refused)
if(refused)
  return()
endif()
file(READ "${LUMADEX_KDL_ENTRY_IN}" text)
lumadex_desktop_exec_quoted("${LUMADEX_KDL_PROGRAM}" program)
string(REPLACE "@KDL_PROGRAM@" "${program}" text "${text}")
lumadex_install_text("${entry}" "${text}")
