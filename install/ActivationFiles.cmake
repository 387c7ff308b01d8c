# Part of `cmake --install`: the session bus's activation files of the suite's bus servers, so
# that the bus starts each server the first time a program calls it. Each names its program by
# the path it has under the prefix being installed to (a package built with DESTDIR runs from
# there), with the text the program's own registration switch writes.
#
# Set by the caller: LUMADEX_ACTIVATED, a list of <bus name>=<program>[=<argument>] rows, and
# LUMADEX_ACTIVATED_DIR, the programs' folder below the prefix.

include("${CMAKE_CURRENT_LIST_DIR}/ExecQuoting.cmake")

set(folder "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/share/dbus-1/services")
file(MAKE_DIRECTORY "${folder}")
foreach(row IN LISTS LUMADEX_ACTIVATED)
  string(REPLACE "=" ";" row "${row}")
  list(GET row 0 bus)
  list(GET row 1 program)
  lumadex_shell_quoted("${CMAKE_INSTALL_PREFIX}/${LUMADEX_ACTIVATED_DIR}/${program}" exec)
  list(LENGTH row fields)
  if(fields GREATER 2)
    list(GET row 2 argument)
    string(APPEND exec " ${argument}")
  endif()
  set(target "${folder}/${bus}.service")
  message(STATUS "Installing: ${target}")
  # A bus that rescans its folders meanwhile reads the old file or the whole new one.
  file(WRITE "${target}.new" "[D-BUS Service]\nName=${bus}\nExec=${exec}\n")
  file(RENAME "${target}.new" "${target}")
endforeach()
