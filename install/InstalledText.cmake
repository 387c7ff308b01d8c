# Text files that the installation writes itself (what names the installed programs by the
# prefix) get the modes CMake gives the files it copies: readable by every user (0644), whatever
# the umask of the person installing, which narrows only the folders made for them, as CMake's.
# Another user's bus, desktop or Python must be able to read them. Included by the installation's
# scripts.

# lumadex_install_text(<file> <text>)
function(lumadex_install_text file text)
  message(STATUS "Installing: ${file}")
  file(WRITE "${file}" "${text}")
  lumadex_installed_file_mode("${file}")
endfunction()

# For a file written by another program (the bus's activation files): the mode above.
function(lumadex_installed_file_mode file)
  file(CHMOD "${file}" PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
endfunction()
