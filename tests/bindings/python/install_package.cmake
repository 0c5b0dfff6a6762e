# A fresh venv that sees Debian's packages (NumPy, setuptools, wheel, pytest)
# and the tesqa package pip-installed into it from the source tree, offline,
# as the package's documentation tells users to do.
#
#   cmake -DPYTHON=... -DVENV=... -DPACKAGE=... -DBUILD_BASE=... -P install_package.cmake

file(REMOVE_RECURSE "${VENV}" "${BUILD_BASE}")

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    string(REPLACE ";" " " command "${ARGN}")
    message(FATAL_ERROR "failed (${status}): ${command}")
  endif()
endfunction()

run("${PYTHON}" -m venv --system-site-packages "${VENV}")
# The package's build goes under this build tree, so that build trees testing
# the package at the same time do not share one build folder in the sources.
set(ENV{TESQA_BUILD_BASE} "${BUILD_BASE}")
run("${VENV}/bin/python" -m pip install --no-build-isolation --no-index --no-cache-dir
    --disable-pip-version-check "${PACKAGE}")
