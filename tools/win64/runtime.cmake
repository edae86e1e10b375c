# Windows builds with MinGW: the libraries the programs need at run time,
# copied beside them into bin/ (so the tool and the tests start from there,
# under Wine as on Windows), and listed in win64-runtime.txt for the package.
#   <dll>                    Qt, libusb, the MinGW runtime
#   platforms/<plugin>.dll   Qt's windows and offscreen platform plugins
#   styles/<plugin>.dll      Qt's "windowsvista" style, the look of Windows
#                            10 and 11 (without it Qt draws its classic one)
# and qt.conf beside them (not listed: package.sh ships its own copy).

set(orv_runtime_libs $<TARGET_FILE:Qt5::Core> $<TARGET_FILE:Qt5::Gui> $<TARGET_FILE:Qt5::Widgets>)
if(BUILD_TESTING)
    find_package(Qt5 REQUIRED COMPONENTS Test)
    list(APPEND orv_runtime_libs $<TARGET_FILE:Qt5::Test>)
endif()

find_file(ORV_LIBUSB_DLL libusb-1.0.dll HINTS ${LIBUSB_PREFIX}/bin ${LIBUSB_LIBDIR}/../bin PATH_SUFFIXES bin)
if(NOT ORV_LIBUSB_DLL)
    message(FATAL_ERROR "libusb-1.0.dll not found beside the libusb used for the build")
endif()
list(APPEND orv_runtime_libs ${ORV_LIBUSB_DLL})

# The compiler knows where its own runtime libraries are.
foreach(dll libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
    execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll}
                    OUTPUT_VARIABLE found OUTPUT_STRIP_TRAILING_WHITESPACE)
    if(NOT IS_ABSOLUTE "${found}" OR NOT EXISTS "${found}")
        unset(found)
        find_file(found_${dll} ${dll} PATHS ${ORV_MINGW_RUNTIME_DIRS} NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
        set(found ${found_${dll}})
    endif()
    if(NOT found)
        message(FATAL_ERROR "MinGW runtime library ${dll} not found")
    endif()
    get_filename_component(found "${found}" REALPATH)
    list(APPEND orv_runtime_libs ${found})
endforeach()

set(orv_platform_plugins $<TARGET_FILE:Qt5::QWindowsIntegrationPlugin> $<TARGET_FILE:Qt5::QOffscreenIntegrationPlugin>)
set(orv_style_plugins $<TARGET_FILE:Qt5::QWindowsVistaStylePlugin>)

# qt.conf: Qt's prefix is the programs' folder, as in the package.
add_custom_target(orv_win_runtime ALL
    COMMAND ${CMAKE_COMMAND} -E make_directory ${ORV_BIN_DIR}/platforms ${ORV_BIN_DIR}/styles
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${CMAKE_SOURCE_DIR}/packaging/windows/qt.conf ${ORV_BIN_DIR}
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${orv_runtime_libs} ${ORV_BIN_DIR}
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${orv_platform_plugins} ${ORV_BIN_DIR}/platforms
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${orv_style_plugins} ${ORV_BIN_DIR}/styles
    COMMENT "Runtime libraries beside the programs in ${ORV_BIN_DIR}"
    VERBATIM)

# One line a file: its path, then, for a plugin, a tab and the plugin
# folder it goes into.
file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/win64-runtime.txt
     CONTENT "$<JOIN:${orv_runtime_libs},\n>\n$<JOIN:${orv_platform_plugins},\tplatforms\n>\tplatforms\n$<JOIN:${orv_style_plugins},\tstyles\n>\tstyles\n")
