# Installs the built tree into a fresh prefix, checks that everything a user
# is promised is there (both libraries, every header, tesqa-matrix, both .pc
# files), then configures, builds and runs the consumer project against it
# twice: through find_package(Tesqa) and through pkg-config.
#   cmake -DBUILD_DIR=... -DWORK_DIR=... -DSOURCE_DIR=... [-DGENERATOR=...]
#         -DSAMPLE=PLINK_PREFIX [-DCXX_COMPILER=...] [-DEXTRA_FLAGS=...] -P install_consumer.cmake
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    list(JOIN ARGN " " cmd)
    message(FATAL_ERROR "failed (${rc}): ${cmd}")
  endif()
endfunction()

set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

foreach(file include/tesqa.h include/tesqa.f90 include/tesqa_matrix.h bin/tesqa-matrix)
  if(NOT EXISTS ${prefix}/${file})
    message(FATAL_ERROR "not installed: ${file}")
  endif()
endforeach()
foreach(pattern */libTesqa.so */libtesqa_matrix.so */pkgconfig/tesqa.pc */pkgconfig/tesqa_matrix.pc)
  file(GLOB_RECURSE found ${prefix}/${pattern})
  if(NOT found)
    message(FATAL_ERROR "not installed: ${pattern}")
  endif()
endforeach()
file(GLOB_RECURSE pc_files ${prefix}/*/tesqa.pc)
list(GET pc_files 0 pc_file)
get_filename_component(pc_dir ${pc_file} DIRECTORY)

# The installed program runs on its own and reads a fileset.
run(${prefix}/bin/tesqa-matrix --bfile ${SAMPLE} --kernel snpgrid --beta 1 --out ${WORK_DIR}/sample.bin)

foreach(mode find_package pkg-config)
  set(dir ${WORK_DIR}/${mode})
  if(mode STREQUAL "pkg-config")
    # Only PKG_CONFIG_PATH points at the tree, so pkg-config alone finds it.
    set(ENV{PKG_CONFIG_PATH} ${pc_dir})
    set(args -DUSE_PKG_CONFIG=ON)
  else()
    unset(ENV{PKG_CONFIG_PATH})
    set(args -DUSE_PKG_CONFIG=OFF -DCMAKE_PREFIX_PATH=${prefix})
  endif()
  list(APPEND args -S ${SOURCE_DIR} -B ${dir} -DCMAKE_BUILD_TYPE=Release)
  if(GENERATOR)
    list(APPEND args -G ${GENERATOR})
  endif()
  if(CXX_COMPILER)
    list(APPEND args -DCMAKE_CXX_COMPILER=${CXX_COMPILER})
  endif()
  if(EXTRA_FLAGS)
    list(APPEND args "-DCMAKE_CXX_FLAGS=${EXTRA_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${EXTRA_FLAGS}")
  endif()
  run(${CMAKE_COMMAND} ${args})
  run(${CMAKE_COMMAND} --build ${dir})
  message(STATUS "${mode}:")
  run(${dir}/consumer)
  run(${dir}/engine_consumer)
endforeach()
