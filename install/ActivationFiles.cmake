# Part of `cmake --install`: the session bus's activation files of the suite's bus servers, so
# that the bus starts each server the first time a program calls it. Each names its program by
# the path it has under the prefix being installed to (a package built with DESTDIR runs from
# there), written by the build's activation-file tool with the text the program's own
# registration switch writes. A prefix the bus cannot read back (one not in UTF-8) is refused:
# an installation whose servers the bus never starts would fail at its first use. (InstallPrefix.cmake
# has refused such a prefix before anything was copied; this stays for the script on its own.)
#
# Set by the caller: LUMADEX_ACTIVATED, a list of <bus name>=<program>[=<argument>] rows,
# LUMADEX_ACTIVATED_DIR, the programs' folder below the prefix, and LUMADEX_ACTIVATION_TOOL.

include("${CMAKE_CURRENT_LIST_DIR}/InstalledText.cmake")

set(folder "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/share/dbus-1/services")
foreach(row IN LISTS LUMADEX_ACTIVATED)
  string(REPLACE "=" ";" row "${row}")
  list(GET row 0 bus)
  list(GET row 1 program)
  set(argument "")
  list(LENGTH row fields)
  if(fields GREATER 2)
    list(GET row 2 argument)
  endif()
  message(STATUS "Installing: ${folder}/${bus}.service")
  # Each argument quoted on its own: a ';' of the prefix must not split it.
  execute_process(COMMAND "${LUMADEX_ACTIVATION_TOOL}" "${folder}/${bus}.service" "${bus}"
                          "${CMAKE_INSTALL_PREFIX}/${LUMADEX_ACTIVATED_DIR}/${program}" "${argument}"
                  RESULT_VARIABLE status ERROR_VARIABLE reason)
  if(NOT status EQUAL 0)
    string(STRIP "${reason}" reason)
    message(FATAL_ERROR "Installazione rifiutata: il bus di sessione non potrebbe avviare ${program} da "
                        "\"${CMAKE_INSTALL_PREFIX}\", un prefisso che non è testo UTF-8 (${reason})")
  endif()
  lumadex_installed_file_mode("${folder}/${bus}.service")
endforeach()
