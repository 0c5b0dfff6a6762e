# The package as it ships: its sdist, made by `python3 -m build` from the
# source tree (Debian's python3-build, offline); a wheel built from that
# sdist alone, unpacked in a fresh folder with no checkout around it; and a
# fresh venv that sees Debian's packages (NumPy, pytest) with that wheel
# installed into it.
#
#   cmake -DPYTHON=... -DVENV=... -DPACKAGE=... -DBUILD_BASE=... -P install_package.cmake
#
# BUILD_BASE/dist keeps the sdist and the wheel.

file(REMOVE_RECURSE "${VENV}" "${BUILD_BASE}")
set(dist "${BUILD_BASE}/dist")
set(fresh "${BUILD_BASE}/from-sdist")
file(MAKE_DIRECTORY "${dist}" "${fresh}")

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    string(REPLACE ";" " " command "${ARGN}")
    message(FATAL_ERROR "failed (${status}): ${command}")
  endif()
endfunction()

# Nothing from another copy of the sources: the sdist must carry them.
unset(ENV{TESQA_SOURCE_DIR})
# The sdist's metadata goes under this build tree, so that nothing is
# written into the sources.
set(ENV{TESQA_BUILD_BASE} "${BUILD_BASE}/sdist-build")
run("${PYTHON}" -m build --sdist --no-isolation --outdir "${dist}" "${PACKAGE}")
file(GLOB sdist "${dist}/tesqa-*.tar.gz")
list(LENGTH sdist count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "expected one sdist in ${dist}, found: ${sdist}")
endif()

unset(ENV{TESQA_BUILD_BASE})
run(tar -x -z -f "${sdist}" -C "${fresh}")
file(GLOB unpacked LIST_DIRECTORIES true "${fresh}/tesqa-*")
# The sdist holds files, not links: what a user downloads has no tree
# around it to point into.
file(GLOB_RECURSE links LIST_DIRECTORIES true FOLLOW_SYMLINKS false "${unpacked}/*")
foreach(f IN LISTS links)
  if(IS_SYMLINK "${f}")
    message(FATAL_ERROR "the sdist holds a symbolic link: ${f}")
  endif()
endforeach()
run("${PYTHON}" -m build --wheel --no-isolation --outdir "${dist}" "${unpacked}")
file(GLOB wheel "${dist}/tesqa-*.whl")
list(LENGTH wheel count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "expected one wheel in ${dist}, found: ${wheel}")
endif()

run("${PYTHON}" -m venv --system-site-packages "${VENV}")
run("${VENV}/bin/python" -m pip install --no-index --no-cache-dir --disable-pip-version-check "${wheel}")
get_filename_component(sdist_name "${sdist}" NAME)
get_filename_component(wheel_name "${wheel}" NAME)
message("installed ${wheel_name}, built from ${sdist_name} alone")
