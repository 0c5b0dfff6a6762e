# What `cmake --install` puts down: both libraries, every public header (C
# and C++, the engine's and its file library's, and the Fortran module as
# source, because compiled .mod files only fit the compiler that made them),
# tesqa-matrix, a CMake package (find_package(Tesqa) gives Tesqa::Tesqa and
# Tesqa::tesqa_matrix) and a pkg-config file for each library; where LAPACK
# was found, also libtesqa_select (Tesqa::tesqa_select), its header, its
# pkg-config file and tesqa-select.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(TESQA_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Tesqa)

set(tesqa_installed Tesqa)
set(tesqa_headers ${PROJECT_SOURCE_DIR}/include/tesqa.h ${PROJECT_SOURCE_DIR}/include/tesqa.f90)
if(TARGET tesqa_matrix)
  list(APPEND tesqa_installed tesqa_matrix)
  list(APPEND tesqa_headers ${PROJECT_SOURCE_DIR}/include/tesqa_matrix.h ${PROJECT_SOURCE_DIR}/include/tesqa_files.h)
endif()
if(TARGET tesqa_select)
  list(APPEND tesqa_installed tesqa_select)
  list(APPEND tesqa_headers ${PROJECT_SOURCE_DIR}/include/tesqa_select.h)
endif()
install(TARGETS ${tesqa_installed} EXPORT TesqaTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
foreach(program tesqa-matrix tesqa-select tesqa-predict)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()
install(FILES ${tesqa_headers} DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(EXPORT TesqaTargets NAMESPACE Tesqa:: DESTINATION ${TESQA_CMAKE_DIR})

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/TesqaConfig.cmake.in
  ${PROJECT_BINARY_DIR}/TesqaConfig.cmake INSTALL_DESTINATION ${TESQA_CMAKE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/TesqaConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES ${PROJECT_BINARY_DIR}/TesqaConfig.cmake ${PROJECT_BINARY_DIR}/TesqaConfigVersion.cmake
  DESTINATION ${TESQA_CMAKE_DIR})

# The .pc files find their prefix from their own place, so the tree stays
# usable wherever it is installed (cmake --install --prefix, DESTDIR, a copy).
file(RELATIVE_PATH TESQA_PC_TO_PREFIX
  /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" TESQA_PC_TO_PREFIX "${TESQA_PC_TO_PREFIX}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/tesqa.pc.in ${PROJECT_BINARY_DIR}/tesqa.pc @ONLY)
set(tesqa_pc_files ${PROJECT_BINARY_DIR}/tesqa.pc)
if(TARGET tesqa_matrix)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/tesqa_matrix.pc.in ${PROJECT_BINARY_DIR}/tesqa_matrix.pc @ONLY)
  list(APPEND tesqa_pc_files ${PROJECT_BINARY_DIR}/tesqa_matrix.pc)
endif()
if(TARGET tesqa_select)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/tesqa_select.pc.in ${PROJECT_BINARY_DIR}/tesqa_select.pc @ONLY)
  list(APPEND tesqa_pc_files ${PROJECT_BINARY_DIR}/tesqa_select.pc)
endif()
install(FILES ${tesqa_pc_files} DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
