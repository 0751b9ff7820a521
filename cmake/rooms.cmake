# One library per room of src/. Included by the top-level CMakeLists.txt.
#
#   orvel_room(<room> [ROOMS <lower room>...] [LINKS <other target>...])
#
# builds src/<room>/*.cpp into orvel_<room>. A room may only name rooms declared before it, so the
# rooms form a ladder and can never include each other in a circle.

set(ORVEL_ROOMS_DIR ${CMAKE_BINARY_DIR}/rooms)

# The include root of a room: a folder holding only a link to the room's sources, so that adding
# it to a target makes "<room>/x.h" visible and nothing else.
function(orvel_room_root room)
    set(root ${ORVEL_ROOMS_DIR}/${room})
    file(MAKE_DIRECTORY ${root})
    if(NOT IS_SYMLINK ${root}/${room})
        file(CREATE_LINK ${CMAKE_SOURCE_DIR}/src/${room} ${root}/${room} SYMBOLIC)
    endif()
endfunction()

function(orvel_room room)
    cmake_parse_arguments(ROOM "" "" "ROOMS;LINKS" ${ARGN})
    foreach(lower IN LISTS ROOM_ROOMS)
        if(NOT TARGET orvel_${lower})
            message(FATAL_ERROR "room ${room} links ${lower}, which is not a room below it")
        endif()
    endforeach()
    orvel_room_root(${room})
    file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${room}/*.cpp)
    add_library(orvel_${room} STATIC ${sources})
    target_include_directories(orvel_${room} PUBLIC ${ORVEL_ROOMS_DIR}/${room})
    list(TRANSFORM ROOM_ROOMS PREPEND orvel_)
    target_link_libraries(orvel_${room} PUBLIC ${ROOM_ROOMS} ${ROOM_LINKS})
endfunction()
