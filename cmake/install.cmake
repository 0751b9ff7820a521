# `cmake --install <build> [--prefix <dir>]`: the program, its desktop entry and its icons in the
# hicolor theme, all under a prefix the user owns (default ~/.local), so no administrator rights
# are needed. The entry's Exec line names the program by the prefix chosen at install time.
# What was written is listed in <build>/install_manifest.txt; deleting those files uninstalls.

if(CMAKE_INSTALL_PREFIX_INITIALIZED_TO_DEFAULT AND DEFINED ENV{HOME})
    set(CMAKE_INSTALL_PREFIX "$ENV{HOME}/.local" CACHE PATH "Installation prefix" FORCE)
endif()

install(TARGETS orvel-launcher RUNTIME DESTINATION bin)

foreach(pair "32x32;32x32.png" "128x128;128x128.png" "256x256;128x128@2x.png" "512x512;icon.png")
    list(GET pair 0 size)
    list(GET pair 1 file)
    install(FILES ${CMAKE_SOURCE_DIR}/app/icons/${file}
            DESTINATION share/icons/hicolor/${size}/apps RENAME orvel-launcher.png)
endforeach()

# The notices' icon, where the program looks for its installed data.
install(FILES ${CMAKE_SOURCE_DIR}/app/icons/128x128.png DESTINATION share/orvel-launcher/icons)

install(CODE "set(ORVEL_DESKTOP_TEMPLATE \"${CMAKE_SOURCE_DIR}/app/desktop/orvel-launcher.desktop.in\")
              set(ORVEL_DESKTOP_OUT \"${CMAKE_BINARY_DIR}/install/orvel-launcher.desktop\")")
install(SCRIPT ${CMAKE_SOURCE_DIR}/cmake/install_desktop_entry.cmake)

# Installs into a temporary prefix, starts the program from its desktop entry on a private
# display, and uninstalls by the manifest.
if(ORVEL_TESTS AND ORVEL_GUI AND ORVEL_XVFB_RUN AND ORVEL_DBUS_RUN_SESSION)
    add_test(NAME e2e.install
             COMMAND timeout --kill-after=10 240
                     ${ORVEL_XVFB_RUN} -a -s "-screen 0 1280x800x24" ${ORVEL_DBUS_RUN_SESSION} --
                     ${CMAKE_SOURCE_DIR}/tests/e2e/install_test.sh ${CMAKE_BINARY_DIR})
    set_tests_properties(e2e.install PROPERTIES TIMEOUT 260 RUN_SERIAL TRUE)
endif()
