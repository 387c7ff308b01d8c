# The Exec= lines with which file managers and desktops start the suite's programs name them by
# absolute path; each reader splits its line by rules of its own, and a prefix with a space, a
# quote, a backslash or a dollar must still name the program. Included by the build (the
# file-manager menus it makes) and by the installation's scripts. (The bus's activation files are
# written by the programs' own code: service/ProgramEnvironment.)

# The shell's single quotes, a quote inside them as '\''.
function(lumadex_shell_quoted path out)
  string(REPLACE "'" "'\\''" path "${path}")
  set(${out} "'${path}'" PARENT_SCOPE)
endfunction()

# A desktop entry (KDL's, Dolphin's service menus), in the freedesktop desktop-entry format: the
# argument in double quotes, with ", `, $ and \ behind a backslash, % doubled (a lone one starts a
# field code); then the value's own escapes, since a key's value is unescaped before its Exec is
# split: every backslash doubled, a line break as \n or \r.
function(lumadex_desktop_exec_quoted path out)
  string(REPLACE "\\" "\\\\" path "${path}")
  string(REPLACE "\"" "\\\"" path "${path}")
  string(REPLACE "`" "\\`" path "${path}")
  string(REPLACE "$" "\\$" path "${path}")
  string(REPLACE "%" "%%" path "${path}")
  string(REPLACE "\\" "\\\\" quoted "\"${path}\"")
  string(REPLACE "\n" "\\n" quoted "${quoted}")
  string(REPLACE "\r" "\\r" quoted "${quoted}")
  set(${out} "${quoted}" PARENT_SCOPE)
endfunction()

# A Nemo action: Nemo unescapes the value as a key file's string, puts the chosen files in place
# of its first %, and splits the line as g_shell_parse_argv does. The shell's single quotes, each
# backslash doubled for the key file. Nemo has no escape for a % of its own: a path holding one
# cannot be named (the caller checks).
function(lumadex_nemo_exec_quoted path out)
  lumadex_shell_quoted("${path}" quoted)
  string(REPLACE "\\" "\\\\" quoted "${quoted}")
  set(${out} "${quoted}" PARENT_SCOPE)
endfunction()

# True, after a warning that the installation goes on without what (its Italian name, with its
# article), when path holds a '%': reader (a program that starts what is installed) cannot take a
# program's path with one.
function(lumadex_percent_refused path what reader out)
  string(FIND "${path}" "%" percent)
  if(percent GREATER_EQUAL 0)
    message(WARNING "Installazione senza ${what}: ${reader} non può avviare un programma il cui percorso contiene "
                    "'%' (${path})")
    set(${out} TRUE PARENT_SCOPE)
  else()
    set(${out} FALSE PARENT_SCOPE)
  endif()
endfunction()
