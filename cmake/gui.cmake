# The desktop program: GTK 3 windows with WebKitGTK 4.1 views, the tray, notifications, and the
# page embedded from dist/ as brotli streams. Included by the top-level CMakeLists.txt when
# ORVEL_GUI is on.

pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
pkg_check_modules(AYATANA REQUIRED IMPORTED_TARGET ayatana-appindicator3-0.1)
pkg_check_modules(LIBNOTIFY REQUIRED IMPORTED_TARGET libnotify)
find_program(ORVEL_BROTLI brotli REQUIRED)

# --- The asset table ---------------------------------------------------------------------------
# The page's build output; every file becomes one entry. A missing dist/ gives a table with a
# single page that says the page was not built, so the C++ build never needs npm.
set(ORVEL_DIST_DIR ${CMAKE_SOURCE_DIR}/dist)
set(ORVEL_APP_DIR ${CMAKE_SOURCE_DIR}/app)
set(ORVEL_ASSET_GEN_DIR ${CMAKE_BINARY_DIR}/generated/assets)
file(GLOB_RECURSE ORVEL_DIST_FILES CONFIGURE_DEPENDS LIST_DIRECTORIES false ${ORVEL_DIST_DIR}/*)
file(GLOB ORVEL_APP_INPUTS CONFIGURE_DEPENDS ${ORVEL_APP_DIR}/*.json ${ORVEL_APP_DIR}/icons/32x32.png)

add_custom_command(
    OUTPUT ${ORVEL_ASSET_GEN_DIR}/asset_table.cpp
    COMMAND ${CMAKE_COMMAND} -DDIST=${ORVEL_DIST_DIR} -DOUT_DIR=${ORVEL_ASSET_GEN_DIR}
            -DBROTLI=${ORVEL_BROTLI} -DAPP_DIR=${ORVEL_APP_DIR}
            -P ${CMAKE_SOURCE_DIR}/cmake/asset_table.cmake
    DEPENDS ${ORVEL_DIST_FILES} ${ORVEL_APP_INPUTS} ${CMAKE_SOURCE_DIR}/cmake/asset_table.cmake
    COMMENT "Compressing the page into the asset table"
    VERBATIM)

add_library(orvel_assets STATIC ${ORVEL_ASSET_GEN_DIR}/asset_table.cpp)
target_link_libraries(orvel_assets PUBLIC orvel_context)

# --- The shell library ---------------------------------------------------------------------------
# Everything under src/platform/ except the credential store (its own library, shared with the
# headless host). Only these files include toolkit headers.
file(GLOB ORVEL_PLATFORM_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/platform/*.cpp)
list(FILTER ORVEL_PLATFORM_SOURCES EXCLUDE REGEX "/secret_store\\.cpp$")
add_library(orvel_gui STATIC ${ORVEL_PLATFORM_SOURCES})
target_link_libraries(orvel_gui PUBLIC orvel_core orvel_updater orvel_secret orvel_assets PkgConfig::GTK3
                                       PkgConfig::WEBKIT PkgConfig::AYATANA PkgConfig::LIBNOTIFY)
# Where the notices look for the program's icon when it runs from the build tree.
target_compile_definitions(orvel_gui PRIVATE ORVEL_PROJECT_DIR="${ORVEL_APP_DIR}")

add_executable(orvel-launcher ${CMAKE_SOURCE_DIR}/src/main.cpp)
target_link_libraries(orvel-launcher PRIVATE orvel_gui)
# A development build: the windows load the page from the web build's development server
# (app/web.json) so that page changes show without rebuilding the program.
option(ORVEL_DEV_SERVER "Load the page from the development server instead of the asset table" OFF)
if(ORVEL_DEV_SERVER)
    target_compile_definitions(orvel-launcher PRIVATE ORVEL_DEV_SERVER=1)
endif()

# The desktop tests' own build of the program: it takes its update feed, that feed's certificate
# authority and the release signing key from ORVEL_TEST_UPDATE_* so that a test can serve and sign
# an update. It is never installed and never released; the program that `cmake --install` and
# scripts/release ship is built without that code, whatever this option says.
option(ORVEL_UPDATE_TEST_FEED "Also build orvel-launcher-update-test for the update's desktop test" OFF)
if(ORVEL_UPDATE_TEST_FEED)
    add_executable(orvel-launcher-update-test ${CMAKE_SOURCE_DIR}/src/main.cpp)
    target_link_libraries(orvel-launcher-update-test PRIVATE orvel_gui)
    target_compile_definitions(orvel-launcher-update-test PRIVATE ORVEL_UPDATE_TEST_FEED=1)
endif()

# --- GUI tests ------------------------------------------------------------------------------------
# The real shell driven under Xvfb and a private D-Bus session. Their sources end in .cc so the
# headless test binary (tests/**/*.cpp) does not pick them up.
if(ORVEL_TESTS)
    enable_testing()
    find_package(GTest REQUIRED)
    file(GLOB ORVEL_GUI_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/tests/gui/*.cc)
    if(ORVEL_GUI_TEST_SOURCES)
        add_executable(orvel-gui-tests ${ORVEL_GUI_TEST_SOURCES})
        target_include_directories(orvel-gui-tests PRIVATE ${CMAKE_SOURCE_DIR}/tests)
        target_link_libraries(orvel-gui-tests PRIVATE orvel_gui GTest::gtest)
        target_compile_definitions(orvel-gui-tests PRIVATE
            ORVEL_LAUNCHER_PATH="$<TARGET_FILE:orvel-launcher>"
            ORVEL_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
        add_dependencies(orvel-gui-tests orvel-launcher)
        find_program(ORVEL_XVFB_RUN xvfb-run REQUIRED)
        find_program(ORVEL_DBUS_RUN_SESSION dbus-run-session REQUIRED)
        add_test(NAME gui.shell
                 COMMAND timeout --kill-after=10 300
                         ${ORVEL_XVFB_RUN} -a -s "-screen 0 1600x900x24"
                         ${ORVEL_DBUS_RUN_SESSION} --
                         $<TARGET_FILE:orvel-gui-tests>)
        set_tests_properties(gui.shell PROPERTIES TIMEOUT 330)
    endif()
    # The whole program against stand-ins of the tray host and the settings portal.
    find_program(ORVEL_SYSTEM_PYTHON python3 PATHS /usr/bin NO_DEFAULT_PATH)
    if(ORVEL_SYSTEM_PYTHON AND ORVEL_XVFB_RUN AND ORVEL_DBUS_RUN_SESSION)
        add_test(NAME gui.desktop
                 COMMAND timeout --kill-after=10 300
                         ${ORVEL_XVFB_RUN} -a -s "-screen 0 1600x900x24"
                         ${ORVEL_DBUS_RUN_SESSION} --
                         ${ORVEL_SYSTEM_PYTHON} ${CMAKE_SOURCE_DIR}/tests/gui/desktop_test.py
                         $<TARGET_FILE:orvel-launcher>)
        set_tests_properties(gui.desktop PROPERTIES TIMEOUT 330)
        # Managing an app through the popover with the pointer; its screenshots land in the build tree.
        add_test(NAME gui.manage
                 COMMAND timeout --kill-after=10 300
                         ${ORVEL_XVFB_RUN} -a -s "-screen 0 1600x900x24"
                         ${ORVEL_DBUS_RUN_SESSION} --
                         ${ORVEL_SYSTEM_PYTHON} ${CMAKE_SOURCE_DIR}/tests/gui/manage_test.py
                         $<TARGET_FILE:orvel-launcher> ${CMAKE_BINARY_DIR}/screenshots)
        set_tests_properties(gui.manage PROPERTIES TIMEOUT 330)
        # A real project folder through the add-app wizard; its screenshot stays in the build tree.
        add_test(NAME gui.wizard
                 COMMAND timeout --kill-after=10 300
                         ${ORVEL_XVFB_RUN} -a -s "-screen 0 1600x900x24"
                         ${ORVEL_DBUS_RUN_SESSION} --
                         ${ORVEL_SYSTEM_PYTHON} ${CMAKE_SOURCE_DIR}/tests/gui/wizard_flow_test.py
                         $<TARGET_FILE:orvel-launcher> ${CMAKE_BINARY_DIR})
        set_tests_properties(gui.wizard PROPERTIES TIMEOUT 330)
        # The popover's app list against real commands and a real project; its screenshots stay
        # in the build folder.
        add_test(NAME gui.popover
                 COMMAND timeout --kill-after=10 300
                         ${ORVEL_XVFB_RUN} -a -s "-screen 0 1600x900x24"
                         ${ORVEL_DBUS_RUN_SESSION} --
                         ${ORVEL_SYSTEM_PYTHON} ${CMAKE_SOURCE_DIR}/tests/gui/popover_test.py
                         $<TARGET_FILE:orvel-launcher> $<TARGET_FILE:orvel-host>
                         ${CMAKE_BINARY_DIR}/screenshots)
        set_tests_properties(gui.popover PROPERTIES TIMEOUT 330)
        # The popover widened for its log panel under a window manager that applies sizes late,
        # quiet and with every core busy: centred on a small screen, near a wide one's right edge.
        foreach(screen 1024x600 1600x1000)
            add_test(NAME gui.popover_place_${screen}
                     COMMAND timeout --kill-after=10 240
                             ${ORVEL_XVFB_RUN} -a -s "-screen 0 ${screen}x24"
                             ${ORVEL_DBUS_RUN_SESSION} --
                             ${ORVEL_SYSTEM_PYTHON} ${CMAKE_SOURCE_DIR}/tests/gui/popover_place_test.py
                             $<TARGET_FILE:orvel-launcher> ${CMAKE_BINARY_DIR}/screenshots)
            set_tests_properties(gui.popover_place_${screen} PROPERTIES TIMEOUT 270)
        endforeach()
        # A project folder that nothing on the desktop can open: the failure is on the page.
        add_test(NAME gui.opener
                 COMMAND timeout --kill-after=10 200
                         ${ORVEL_XVFB_RUN} -a -s "-screen 0 1600x900x24"
                         ${ORVEL_DBUS_RUN_SESSION} --
                         ${ORVEL_SYSTEM_PYTHON} ${CMAKE_SOURCE_DIR}/tests/gui/opener_test.py
                         $<TARGET_FILE:orvel-launcher> ${CMAKE_BINARY_DIR}/screenshots)
        set_tests_properties(gui.opener PROPERTIES TIMEOUT 230)
        # The editor's stop hook through the host and the real program: a real project built
        # and restarted, a failed build handed to a stand-in agent, the notices seen by dunst.
        add_test(NAME gui.editor_hook
                 COMMAND timeout --kill-after=10 400
                         ${ORVEL_XVFB_RUN} -a -s "-screen 0 1600x900x24"
                         ${ORVEL_DBUS_RUN_SESSION} --
                         ${ORVEL_SYSTEM_PYTHON} ${CMAKE_SOURCE_DIR}/tests/gui/editor_hook_test.py
                         $<TARGET_FILE:orvel-launcher> $<TARGET_FILE:orvel-host>)
        set_tests_properties(gui.editor_hook PROPERTIES TIMEOUT 430)
        # An update from a loopback feed through the popover's strip, into a temporary prefix,
        # and the restart into the new program; its screenshots stay in the build folder.
        if(ORVEL_UPDATE_TEST_FEED)
            add_test(NAME gui.update
                     COMMAND timeout --kill-after=10 300
                             ${ORVEL_XVFB_RUN} -a -s "-screen 0 1600x900x24"
                             ${ORVEL_DBUS_RUN_SESSION} --
                             ${ORVEL_SYSTEM_PYTHON} ${CMAKE_SOURCE_DIR}/tests/gui/update_test.py
                             $<TARGET_FILE:orvel-launcher-update-test>
                             $<TARGET_FILE:orvel-launcher> ${CMAKE_BINARY_DIR})
            set_tests_properties(gui.update PROPERTIES TIMEOUT 330)
        endif()
    endif()
endif()
