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

# The prefix as the files that name the programs must write it: absolute and normal. A relative
# prefix is taken from the folder the installation runs in (in an installation script,
# CMAKE_CURRENT_SOURCE_DIR), where CMake would copy the tree; then no "." step, doubled slash or
# trailing slash is left, and each ".." step is taken away with the folder it leaves. The bus, a
# desktop or a file manager reads those files from a working folder of its own, and the folder
# the installation ran in may go. A ".." after a link leads where the link leads, as it does for
# the copies CMake makes: the part before it is read through its links when it exists. Under
# DESTDIR the prefix names a folder of the system the package goes to, not of this one, so
# there the steps are taken away as text. An empty prefix is the root, whose trailing slash the
# installation took away.
function(lumadex_normal_prefix prefix physical out)
  cmake_path(IS_RELATIVE prefix relative)
  if(relative)
    cmake_path(ABSOLUTE_PATH prefix BASE_DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}")
  endif()
  # "." steps and doubled slashes, then each ".." with the folder before it.
  string(REGEX REPLACE "/+" "/" prefix "${prefix}/")
  string(REGEX REPLACE "/(\\./)+" "/" prefix "${prefix}")
  while(prefix MATCHES "/\\.\\./")
    string(FIND "${prefix}" "/../" at)
    string(SUBSTRING "${prefix}" 0 ${at} before)
    math(EXPR after "${at} + 4")
    string(SUBSTRING "${prefix}" ${after} -1 rest)
    if(before STREQUAL "")
      set(before "/")
    elseif(physical AND EXISTS "${before}")
      file(REAL_PATH "${before}" before)
    endif()
    cmake_path(GET before PARENT_PATH before)
    if(NOT before MATCHES "/$")
      string(APPEND before "/")
    endif()
    set(prefix "${before}${rest}")
  endwhile()
  string(REGEX REPLACE "/$" "" prefix "${prefix}")
  set(${out} "${prefix}" PARENT_SCOPE)
endfunction()

if(NOT CMAKE_INSTALL_PREFIX STREQUAL "")
  string(COMPARE EQUAL "$ENV{DESTDIR}" "" physical)
  lumadex_normal_prefix("${CMAKE_INSTALL_PREFIX}" ${physical} CMAKE_INSTALL_PREFIX)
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
