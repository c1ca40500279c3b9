# The package configuration that `cmake --install` writes, so that a user's
# project says find_package(m2Types CONFIG) and links m2Types::dostin (the
# package classes), m2Types::zeb (the middleware core) and the rest.
include(CMakePackageConfigHelpers)

set(M2_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/m2Types)

install(TARGETS m2_settings EXPORT m2Types)
install(EXPORT m2Types NAMESPACE m2Types:: FILE m2TypesTargets.cmake DESTINATION ${M2_INSTALL_CMAKEDIR})

configure_package_config_file(cmake/m2TypesConfig.cmake.in ${PROJECT_BINARY_DIR}/m2TypesConfig.cmake
    INSTALL_DESTINATION ${M2_INSTALL_CMAKEDIR}
    PATH_VARS M2_INSTALL_PYTHONDIR)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/m2TypesConfigVersion.cmake
    VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/m2TypesConfig.cmake ${PROJECT_BINARY_DIR}/m2TypesConfigVersion.cmake
    DESTINATION ${M2_INSTALL_CMAKEDIR})
