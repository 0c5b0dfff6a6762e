# The R package's sources compiled as Rtools compiles them on Windows:
# configure.win run with R CMD config answering as Rtools' R does (the
# MinGW-w64 g++ of this build, -std=gnu++17, -O2 -Wall -mfpmath=sse -msse2
# -mstackrealign), then every object Makevars.win names but the glue (which
# needs R's own headers and R.dll) compiled with its flags and rules, and
# the engine's objects linked into a DLL with the static runtime, as R
# links a package's.  Warnings are errors: R CMD check reports them.
#
#   cmake -DROOT=... -DWORK=... -DCXX=... -P rtools_objects.cmake

cmake_minimum_required(VERSION 3.16)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  message("${out}")
  if(NOT status EQUAL 0)
    string(REPLACE ";" " " command "${ARGN}")
    message(FATAL_ERROR "failed (${status}): ${command}")
  endif()
endfunction()

file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/R/bin")
# The package as a tarball holds it: its folders' links followed.
run(cp -R -L "${ROOT}/bindings/r" "${WORK}/tesqa")
set(flags "-O2 -Wall -mfpmath=sse -msse2 -mstackrealign")
file(WRITE "${WORK}/R/bin/R" "#!/bin/sh
# R CMD config as Rtools' R answers it.
case \"$3\" in
  CXX17) echo '${CXX}' ;;
  CXX17STD) echo '-std=gnu++17' ;;
  CXX17FLAGS) echo '${flags}' ;;
  LDFLAGS) echo '-s -static-libgcc' ;;
esac
")
file(CHMOD "${WORK}/R/bin/R" PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
set(ENV{R_HOME} "${WORK}/R")
execute_process(COMMAND sh ./configure.win WORKING_DIRECTORY "${WORK}/tesqa"
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
message("${out}")
if(NOT status EQUAL 0)
  message(FATAL_ERROR "configure.win failed (${status})")
endif()

set(src "${WORK}/tesqa/src")
file(STRINGS "${src}/Makevars.win" objects REGEX "^OBJECTS =")
string(REGEX REPLACE "^OBJECTS = *" "" objects "${objects}")
separate_arguments(objects)
list(REMOVE_ITEM objects tesqa_r.o select_r.o)
# The select library's objects: those its rules compile from select/.
file(STRINGS "${src}/Makevars.win" select REGEX "^[A-Za-z0-9_]+\\.o: select/")
list(TRANSFORM select REPLACE ":.*" "")
if(NOT select)
  message(FATAL_ERROR "Makevars.win builds nothing of the select library")
endif()
# R's Makeconf, reduced to what a package's objects are compiled with.
file(WRITE "${src}/Makefile.rtools" "include Makevars.win
CXX = ${CXX} -std=gnu++17
ALL_CPPFLAGS = -DNDEBUG $(PKG_CPPFLAGS)
ALL_CXXFLAGS = $(PKG_CXXFLAGS) ${flags} -Werror
.SUFFIXES: .cpp .o
.cpp.o:
	$(CXX) $(ALL_CPPFLAGS) $(ALL_CXXFLAGS) -c $< -o $@
")
cmake_host_system_information(RESULT cores QUERY NUMBER_OF_LOGICAL_CORES)
run(make -C "${src}" -f Makefile.rtools -j${cores} ${objects})

set(engine "")
foreach(o IN LISTS objects)
  if(NOT o IN_LIST select)
    list(APPEND engine "${src}/${o}")
  endif()
endforeach()
run(${CXX} -shared -static -s -o "${src}/engine.dll" ${engine} -pthread)
list(LENGTH objects count)
list(LENGTH select selected)
message("Rtools' flags: ${count} objects of the library (${selected} of the select library), the engine's linked into a DLL")
