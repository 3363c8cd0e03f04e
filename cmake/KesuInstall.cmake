# What `cmake --install` puts under a prefix: the product with its public header, the
# host platform libraries and headers that a caller compiles and runs against, the tools,
# a CMake package (KesuCameraLog::cameralog) and a pkg-config file (kesu-cameralog.pc).
# Everything is found relative to where it lies, so a prefix may be moved as a whole.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(KESU_INSTALL_LIBS kesu_qel_cameralog log cutils binder_ndk cameralog_aidl kesu_camera3rd_log)
set(KESU_INSTALL_PROGRAMS cameralogd camlogcat getprop setprop)

# Installed files find their libraries next to them (libraries) or in ../<libdir>
# (programs); the build tree keeps its own RPATH.
file(RELATIVE_PATH _kesu_bin_to_lib "/prefix/${CMAKE_INSTALL_BINDIR}" "/prefix/${CMAKE_INSTALL_LIBDIR}")
set_target_properties(${KESU_INSTALL_LIBS} PROPERTIES INSTALL_RPATH "$ORIGIN")
set_target_properties(${KESU_INSTALL_PROGRAMS} PROPERTIES INSTALL_RPATH "$ORIGIN/${_kesu_bin_to_lib}")

install(TARGETS ${KESU_INSTALL_LIBS}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS ${KESU_INSTALL_PROGRAMS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

install(FILES ${PROJECT_SOURCE_DIR}/camera_log/camera_log_utils_aidl.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
# The platform headers under their platform names. The binder stand-in's host-only
# header (kesu/binder_host.h) is for the host's own programs and stays out.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/platform/liblog/include/android
  ${PROJECT_SOURCE_DIR}/platform/binder_ndk/include/android
  ${PROJECT_SOURCE_DIR}/platform/libcutils/include/cutils
  ${PROJECT_SOURCE_DIR}/platform/camera3rd_log/include/camera3rd
  ${PROJECT_SOURCE_DIR}/platform/cameralog_aidl/include/aidl
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  FILES_MATCHING PATTERN "*.h")
install(FILES ${PROJECT_SOURCE_DIR}/tools/lnav/kesu_camera_log.json
  DESTINATION ${CMAKE_INSTALL_DATADIR}/kesu-cameralog/lnav)

# The package. Its file computes the prefix from its own place: `up` climbs from
# <prefix>/<libdir>/cmake/KesuCameraLog back to <prefix>.
set(KESU_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/KesuCameraLog)
file(RELATIVE_PATH KESU_PACKAGE_TO_PREFIX "/prefix/${KESU_PACKAGE_DIR}" "/prefix")
set(KESU_INSTALL_LIBDIR ${CMAKE_INSTALL_LIBDIR})
set(KESU_INSTALL_INCLUDEDIR ${CMAKE_INSTALL_INCLUDEDIR})
configure_file(${CMAKE_CURRENT_LIST_DIR}/KesuCameraLogConfig.cmake.in
  ${PROJECT_BINARY_DIR}/package/KesuCameraLogConfig.cmake @ONLY)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/KesuCameraLogConfigVersion.cmake
  VERSION ${KESU_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/package/KesuCameraLogConfig.cmake
  ${PROJECT_BINARY_DIR}/package/KesuCameraLogConfigVersion.cmake
  DESTINATION ${KESU_PACKAGE_DIR})

file(RELATIVE_PATH KESU_PC_TO_PREFIX "/prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/prefix")
configure_file(${CMAKE_CURRENT_LIST_DIR}/kesu-cameralog.pc.in
  ${PROJECT_BINARY_DIR}/package/kesu-cameralog.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/package/kesu-cameralog.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
