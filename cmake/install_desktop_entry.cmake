# Run by the install step: writes the desktop entry for the prefix chosen at install time
# (`cmake --install --prefix ...` can differ from the configured one) and installs it, so that
# it is listed in the install manifest like every other file.
set(exec "${CMAKE_INSTALL_PREFIX}/bin/orvel-launcher")
get_filename_component(exec "${exec}" ABSOLUTE)
set(ORVEL_DESKTOP_TRY_EXEC "${exec}")
# The Exec line's quoting: a path with a blank or a reserved character goes in double quotes,
# with `"`, `` ` ``, `$` and `\` escaped by a backslash, and each backslash doubled once more
# because the entry's string values are unescaped first.
if(exec MATCHES "[ \t\"'\\\\$`<>~|&;*?#()]")
    string(REPLACE "\\" "\\\\\\\\" exec "${exec}")
    string(REPLACE "\"" "\\\\\"" exec "${exec}")
    string(REPLACE "$" "\\\\$" exec "${exec}")
    string(REPLACE "`" "\\\\`" exec "${exec}")
    set(exec "\"${exec}\"")
endif()
set(ORVEL_DESKTOP_EXEC "${exec}")
configure_file("${ORVEL_DESKTOP_TEMPLATE}" "${ORVEL_DESKTOP_OUT}" @ONLY)
file(INSTALL "${ORVEL_DESKTOP_OUT}" DESTINATION "${CMAKE_INSTALL_PREFIX}/share/applications")
