# Run at install time (install(SCRIPT)): writes the desktop entry whose Exec
# line names the installed program by its full path, so the entry starts it
# whether or not the prefix's bin folder is on the user's PATH. Expects
# TESSARINE_DESKTOP_IN (the template), TESSARINE_DESKTOP_OUT (a file in the
# build tree), TESSARINE_PRODUCT_NAME and TESSARINE_DESCRIPTION; installs to
# <prefix>/share/applications.
set(program "${CMAKE_INSTALL_PREFIX}/bin/tessarine")
if(program MATCHES "[\n\r]")
  message(FATAL_ERROR "the install prefix holds a line break: ${CMAKE_INSTALL_PREFIX}")
endif()
# A program path with a reserved character is quoted, with ", `, $ and \
# escaped inside the quotes; then the value as a whole escapes \ once more
# and % (desktop entry rules).
set(exec "${program}")
if(exec MATCHES "[] \t\"'\\\\><~|&;$*?#()`[]")
  string(REPLACE "\\" "\\\\" exec "${exec}")
  string(REPLACE "\"" "\\\"" exec "${exec}")
  string(REPLACE "`" "\\`" exec "${exec}")
  string(REPLACE "$" "\\$" exec "${exec}")
  set(exec "\"${exec}\"")
  string(REPLACE "\\" "\\\\" exec "${exec}")
endif()
string(REPLACE "%" "%%" exec "${exec}")
set(TESSARINE_DESKTOP_EXEC "${exec}")
configure_file("${TESSARINE_DESKTOP_IN}" "${TESSARINE_DESKTOP_OUT}" @ONLY)
file(INSTALL "${TESSARINE_DESKTOP_OUT}"
     DESTINATION "${CMAKE_INSTALL_PREFIX}/share/applications")
