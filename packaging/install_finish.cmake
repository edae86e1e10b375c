# Run by `cmake --install` after the files of packaging/ are in place (see
# CMakeLists.txt for the variables it is given): writes the desktop entry
# with the launcher's and the icon's absolute paths under the prefix used
# now, and says how to make the udev rule take effect.

get_filename_component(prefix "${CMAKE_INSTALL_PREFIX}" ABSOLUTE)
set(launcher "${prefix}/${ORV_BIN_DIR_REL}/orv-upgrade-tool")
set(icon "${prefix}/${ORV_DATA_ROOT_REL}/icons/hicolor/scalable/apps/orv-upgrade-tool.svg")

# Desktop entry values: a string escapes a backslash; Exec quotes the program
# and escapes ", `, $ and \ inside the quotes, and doubles %.
string(REPLACE "\\" "\\\\" ORV_DESKTOP_TRYEXEC "${launcher}")
string(REPLACE "\\" "\\\\" ORV_DESKTOP_ICON "${icon}")
set(exec "${launcher}")
foreach(c "\\" "\"" "`" "$")
    string(REPLACE "${c}" "\\${c}" exec "${exec}")
endforeach()
string(REPLACE "\\" "\\\\" exec "${exec}")
string(REPLACE "%" "%%" exec "${exec}")
set(ORV_DESKTOP_EXEC "\"${exec}\"")

set(entry "$ENV{DESTDIR}${prefix}/${ORV_DATA_ROOT_REL}/applications/orv-upgrade-tool.desktop")
message(STATUS "Installing: ${entry}")
configure_file("${ORV_DESKTOP_TEMPLATE}" "${entry}" @ONLY)
list(APPEND CMAKE_INSTALL_MANIFEST_FILES "${entry}")

# Staging for a package (DESTDIR): the package's own scripts reload udev.
if("$ENV{DESTDIR}" STREQUAL "")
    if(IS_ABSOLUTE "${ORV_UDEV_RULES_DIR}")
        set(rules_dir "${ORV_UDEV_RULES_DIR}")
    else()
        set(rules_dir "${prefix}/${ORV_UDEV_RULES_DIR}")
    endif()
    get_filename_component(rules_dir "${rules_dir}" ABSOLUTE)
    set(rule "${rules_dir}/70-orv-upgrade-tool.rules")
    set(reload "sudo udevadm control --reload && sudo udevadm trigger")
    if(rules_dir MATCHES "^(/etc|/run|/usr/lib|/lib)/udev/rules.d$")
        message(STATUS "USB access without root: ${reload}, then plug the device in again")
    else()
        message(STATUS "USB access without root: udev does not read ${rules_dir}; "
                       "sudo cp ${rule} /etc/udev/rules.d/ && ${reload}, then plug the device in again")
    endif()
endif()
