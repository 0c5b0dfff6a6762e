# What `cmake --install` puts down: the library, the C/C++ header and the
# Fortran module source, a CMake package (find_package(Tesqa) gives
# Tesqa::Tesqa) and a pkg-config file.  The Fortran module goes in as source
# because compiled .mod files only fit the compiler that made them.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(TESQA_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Tesqa)

install(TARGETS Tesqa EXPORT TesqaTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/tesqa.h ${PROJECT_SOURCE_DIR}/include/tesqa.f90
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT TesqaTargets NAMESPACE Tesqa:: DESTINATION ${TESQA_CMAKE_DIR})

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/TesqaConfig.cmake.in
  ${PROJECT_BINARY_DIR}/TesqaConfig.cmake INSTALL_DESTINATION ${TESQA_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/TesqaConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/TesqaConfig.cmake ${PROJECT_BINARY_DIR}/TesqaConfigVersion.cmake
  DESTINATION ${TESQA_CMAKE_DIR})

# The .pc file finds its prefix from its own place, so the tree stays usable
# wherever it is installed (cmake --install --prefix, DESTDIR, a copy).
file(RELATIVE_PATH TESQA_PC_TO_PREFIX
  /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" TESQA_PC_TO_PREFIX "${TESQA_PC_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/tesqa.pc.in ${PROJECT_BINARY_DIR}/tesqa.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/tesqa.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
