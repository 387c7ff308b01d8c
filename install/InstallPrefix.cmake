# The first step of `cmake --install`, before any folder is made: the prefix must be one that CMake
# installs the whole tree under and that every file naming an installed program can carry. CMake
# takes a backslash for a folder separator when it makes folders, not in the names of the files it
# writes, which would split the tree between two paths; the bus reads its activation files only in
# UTF-8; a desktop entry, a Dolphin service menu or a Nemo action holds one key a line, and a
# control character (a line break, a tab...) would cut or garble its Exec line. A prefix refused
# here leaves nothing behind, under DESTDIR neither. DESTDIR itself is not checked: it is where a
# package is built, and no installed file names it.
#
# Set by the caller: LUMADEX_ACTIVATION_TOOL, the build's tool that holds the rule (--check-prefix).

# A relative prefix is the folder of that name below the one the installation runs in (in an
# installation script, CMAKE_CURRENT_SOURCE_DIR), where CMake would copy the tree: from here on it
# is that folder's absolute path, which every later step installs to and writes in the files that name the programs (the bus,
# a desktop or a file manager reads them from a working folder of its own). An empty prefix is
# the root, whose trailing slash the installation took away.
if(NOT CMAKE_INSTALL_PREFIX STREQUAL "")
  cmake_path(IS_RELATIVE CMAKE_INSTALL_PREFIX relative)
  if(relative)
    cmake_path(ABSOLUTE_PATH CMAKE_INSTALL_PREFIX BASE_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}")
  endif()
endif()

if(NOT EXISTS "${LUMADEX_ACTIVATION_TOOL}")
  message(FATAL_ERROR "Installazione rifiutata: manca ${LUMADEX_ACTIVATION_TOOL}; compilare prima il progetto")
endif()
execute_process(COMMAND "${LUMADEX_ACTIVATION_TOOL}" --check-prefix "${CMAKE_INSTALL_PREFIX}"
                RESULT_VARIABLE status ERROR_VARIABLE reason)
if(NOT status EQUAL 0)
  string(STRIP "${reason}" reason)
  string(REGEX REPLACE "^activation-file: " "" reason "${reason}")
  message(FATAL_ERROR "Installazione rifiutata, nulla è stato installato: \"${CMAKE_INSTALL_PREFIX}\" non può "
                      "essere il prefisso di un'installazione: ${reason}")
endif()
