# Windows resources of the programs and the stand-in library: a version
# resource each, from the one project version; the tool also gets its icon
# and its application manifest. One .rc per target, generated from
# version.rc.in and compiled by the resource compiler (windres with MinGW).
# Called in the folder that defines the target, whose scope the .rc's source
# properties need:
#
#   orv_windows_resources(<target> DESCRIPTION <text> DESCRIPTION_EN <text>
#                         [ICON <.ico>] [MANIFEST <.manifest>])
#
# DESCRIPTION is the Chinese description, DESCRIPTION_EN the English one.
#
# ORV_WINDOWS_RESOURCES is the folder of the icon and the manifest.

set(ORV_WINDOWS_RESOURCES ${CMAKE_CURRENT_LIST_DIR})

function(orv_windows_resources target)
    cmake_parse_arguments(R "" "DESCRIPTION;DESCRIPTION_EN;ICON;MANIFEST" "" ${ARGN})

    # The file name the target is built under, for OriginalFilename.
    get_target_property(type ${target} TYPE)
    get_target_property(name ${target} OUTPUT_NAME)
    get_target_property(prefix ${target} PREFIX)
    get_target_property(suffix ${target} SUFFIX)
    if(NOT name)
        set(name ${target})
    endif()
    if(type STREQUAL "EXECUTABLE")
        set(ORV_RC_FILETYPE VFT_APP)
        set(default_prefix "")
        set(default_suffix ${CMAKE_EXECUTABLE_SUFFIX})
    else()
        set(ORV_RC_FILETYPE VFT_DLL)
        set(default_prefix ${CMAKE_SHARED_LIBRARY_PREFIX})
        set(default_suffix ${CMAKE_SHARED_LIBRARY_SUFFIX})
    endif()
    if(prefix STREQUAL "prefix-NOTFOUND")
        set(prefix ${default_prefix})
    endif()
    if(suffix STREQUAL "suffix-NOTFOUND")
        set(suffix ${default_suffix})
    endif()
    set(ORV_RC_FILE ${prefix}${name}${suffix})
    set(ORV_RC_INTERNAL_NAME ${name})
    set(ORV_RC_DESCRIPTION ${R_DESCRIPTION})
    set(ORV_RC_DESCRIPTION_EN ${R_DESCRIPTION_EN})

    # Four numbers, a missing part 0.
    set(ORV_RC_VERSION_NUMBERS)
    foreach(part MAJOR MINOR PATCH TWEAK)
        set(n ${PROJECT_VERSION_${part}})
        if(n STREQUAL "")
            set(n 0)
        endif()
        list(APPEND ORV_RC_VERSION_NUMBERS ${n})
    endforeach()
    string(REPLACE ";" "," ORV_RC_VERSION_NUMBERS "${ORV_RC_VERSION_NUMBERS}")

    set(ORV_RC_EXTRA "")
    if(R_ICON)
        # The first icon group is the one Explorer shows for the file; Qt
        # gives its windows the one named IDI_ICON1 (title bar, taskbar).
        string(APPEND ORV_RC_EXTRA "IDI_ICON1 ICON \"${R_ICON}\"\n")
        set_property(SOURCE ${CMAKE_CURRENT_BINARY_DIR}/${target}.rc APPEND PROPERTY OBJECT_DEPENDS ${R_ICON})
    endif()
    if(R_MANIFEST)
        if(MSVC)
            # MSVC's linker writes a manifest of its own and merges this one in.
            target_sources(${target} PRIVATE ${R_MANIFEST})
        else()
            # Resource 1 of type 24 (RT_MANIFEST): the manifest of an .exe,
            # language neutral as the linkers write it.
            string(APPEND ORV_RC_EXTRA "LANGUAGE 0, 0\n1 24 \"${R_MANIFEST}\"\n")
            set_property(SOURCE ${CMAKE_CURRENT_BINARY_DIR}/${target}.rc APPEND PROPERTY OBJECT_DEPENDS ${R_MANIFEST})
        endif()
    endif()

    configure_file(${ORV_WINDOWS_RESOURCES}/version.rc.in ${CMAKE_CURRENT_BINARY_DIR}/${target}.rc @ONLY)
    target_sources(${target} PRIVATE ${CMAKE_CURRENT_BINARY_DIR}/${target}.rc)
endfunction()
