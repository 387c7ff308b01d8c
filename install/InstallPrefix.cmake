# The first step of `cmake --install`, before any file is copied: the prefix must be one that every
# file naming an installed program can carry. The bus reads its activation files only in UTF-8; a
# desktop entry, a Dolphin service menu or a Nemo action holds one key a line, and a control
# character (a line break, a tab...) would cut or garble its Exec line. A prefix refused here
# leaves nothing behind. DESTDIR is not checked: it is where a package is built, and no installed
# file names it.
#
# Set by the caller: LUMADEX_ACTIVATION_TOOL, the build's tool that holds the rule (--check-prefix).

if(NOT EXISTS "${LUMADEX_ACTIVATION_TOOL}")
  message(FATAL_ERROR "Installation refused: ${LUMADEX_ACTIVATION_TOOL} is missing; build the project first")
endif()
execute_process(COMMAND "${LUMADEX_ACTIVATION_TOOL}" --check-prefix "${CMAKE_INSTALL_PREFIX}"
                RESULT_VARIABLE status ERROR_VARIABLE reason)
if(NOT status EQUAL 0)
  string(STRIP "${reason}" reason)
  message(FATAL_ERROR "Installation refused, nothing installed: no desktop entry, file-manager action or "
                      "bus activation file could name a program under \"${CMAKE_INSTALL_PREFIX}\" (${reason})")
endif()
