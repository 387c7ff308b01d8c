# Part of `cmake --install`: the Dolphin service menus and the Nemo actions made by the build,
# with the helper's path of the prefix being installed to in place of the configured one, each
# quoted as its file manager reads it.
include("${CMAKE_CURRENT_LIST_DIR}/ExecQuoting.cmake")

foreach(kind dolphin nemo)
  if(kind STREQUAL "dolphin")
    set(place share/kio/servicemenus)
    lumadex_desktop_exec_quoted("${LUMADEX_SHELL_HELPER_CONFIGURED}" configured)
    lumadex_desktop_exec_quoted("${LUMADEX_SHELL_HELPER}" helper)
  else()
    set(place share/nemo/actions)
    lumadex_nemo_exec_quoted("${LUMADEX_SHELL_HELPER_CONFIGURED}" configured)
    lumadex_nemo_exec_quoted("${LUMADEX_SHELL_HELPER}" helper)
    # Nemo would take a '%' of the path for the place of the files.
    string(FIND "${LUMADEX_SHELL_HELPER}" "%" percent)
    if(percent GREATER_EQUAL 0)
      message(WARNING "Nemo actions not installed: Nemo cannot start a program whose path holds '%' "
                      "(${LUMADEX_SHELL_HELPER})")
      continue()
    endif()
  endif()
  file(GLOB made "${LUMADEX_SHELL_MADE}/${kind}/*")
  foreach(file IN LISTS made)
    file(READ "${file}" text)
    string(REPLACE "Exec=${configured} " "Exec=${helper} " text "${text}")
    cmake_path(GET file FILENAME name)
    set(target "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}/${place}/${name}")
    message(STATUS "Installing: ${target}")
    file(WRITE "${target}" "${text}")
  endforeach()
endforeach()
