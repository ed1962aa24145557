# Run by `cmake --install <build> --component desktop`: writes the desktop's launchers of the
# application (entry, D-Bus service, service menu, file-manager action) so that each starts the
# program where this install put it. The launchers' sources name the product's own place,
# "/Applications/Tavrel Anti-Virus.app/...", which nothing makes on Linux. When TAVREL_ROOT names
# a root prefix for the install, the launchers start the program under it, as a person's shell
# that exported it would.

set(tavrel_product_program "\"/Applications/Tavrel Anti-Virus.app/Contents/MacOS/tavrel-antivirus\"")

# A desktop entry and D-Bus each read Exec with quoting rules of their own: a prefix or root with
# a character either would read differently is refused rather than escaped twice.
function(tavrel_check_launcher_word what value)
  if(NOT value MATCHES "^/[A-Za-z0-9 /._+,:@~=-]*$")
    message(FATAL_ERROR
      "${what} \"${value}\" is no absolute path of plain characters a launcher can name")
  endif()
endfunction()

# The launcher `source`, with the installed program's command, as `folder`/`name` under the prefix.
function(tavrel_install_launcher source folder name bindir)
  cmake_path(ABSOLUTE_PATH bindir BASE_DIRECTORY "${CMAKE_INSTALL_PREFIX}" NORMALIZE
    OUTPUT_VARIABLE program)
  cmake_path(APPEND program "tavrel-antivirus")
  tavrel_check_launcher_word("the installed program" "${program}")
  set(command "\"${program}\"")
  if(NOT "$ENV{TAVREL_ROOT}" STREQUAL "" AND NOT "$ENV{TAVREL_ROOT}" STREQUAL "/")
    tavrel_check_launcher_word("TAVREL_ROOT" "$ENV{TAVREL_ROOT}")
    set(command "/usr/bin/env \"TAVREL_ROOT=$ENV{TAVREL_ROOT}\" ${command}")
  endif()
  file(READ "${source}" text)
  string(REPLACE "${tavrel_product_program}" "${command}" text "${text}")
  cmake_path(ABSOLUTE_PATH folder BASE_DIRECTORY "${CMAKE_INSTALL_PREFIX}" NORMALIZE
    OUTPUT_VARIABLE destination)
  set(destination "$ENV{DESTDIR}${destination}/${name}")
  message(STATUS "Installing: ${destination}")
  file(WRITE "${destination}" "${text}")
  list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${destination}")
  set(CMAKE_INSTALL_MANIFEST_FILES "${CMAKE_INSTALL_MANIFEST_FILES}" PARENT_SCOPE)
endfunction()
