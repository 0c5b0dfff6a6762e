"""Builds libTesqa and libtesqa_matrix with the project's own CMake recipe
(which carries the numerical flags that make the engine's values the
routines' bit for bit), and puts them in the package folder, where tesqa
finds them.  libtesqa_select (beta selection, tesqa.select_beta) is built
and shipped too where the configured tree has it (CMake makes it only when
LAPACK is found).

The CMake project is native/: in a checkout, links to the repository's own
top-level CMakeLists.txt, VERSION, cmake/ and source folders; in the sdist,
copies of them (setuptools follows the links), so that a wheel builds from
the sdist alone.  The package's version is native/VERSION, the project's.

    python3 -m venv --system-site-packages ENV
    ENV/bin/pip install --no-build-isolation ./bindings/python
    python3 -m build --no-isolation bindings/python     # sdist, and a wheel from it

Environment:
    TESQA_SOURCE_DIR         another copy of the project to build the
                             libraries from, instead of native/
    TESQA_CMAKE_ARGS         further arguments for the CMake configure step
                             (for example -DTESQA_ENABLE_NATIVE=ON)
    CMAKE_BUILD_PARALLEL_LEVEL  parallel build jobs (default: all cores)
    CMAKE                    the cmake program (default: cmake on PATH)
    TESQA_BUILD_BASE         where the build and the .egg-info go (default:
                             build/ and . beside this file); separate build
                             trees testing the package each set their own
"""

import glob
import json
import os
import re
import shlex
import shutil
import subprocess
import sys

from setuptools import setup
try:
    from setuptools.command.build import build
except ImportError:  # setuptools < 62
    from distutils.command.build import build
from setuptools.command.build_py import build_py
from setuptools.command.egg_info import egg_info
from setuptools.dist import Distribution

try:
    from setuptools.command.bdist_wheel import bdist_wheel
except ImportError:  # setuptools < 70.1 keeps it in wheel
    from wheel.bdist_wheel import bdist_wheel

HERE = os.path.dirname(os.path.realpath(__file__))
LIBRARIES = ("Tesqa", "tesqa_matrix")
OPTIONAL_LIBRARIES = ("tesqa_select",)


def is_source_root(folder):
    try:
        with open(os.path.join(folder, "CMakeLists.txt")) as f:
            top = f.read()
    except OSError:
        return False
    return (re.search(r"project\s*\(\s*Tesqa\b", top) is not None
            and os.path.isfile(os.path.join(folder, "include", "tesqa_matrix.h"))
            and os.path.isfile(os.path.join(folder, "VERSION")))


def source_root():
    given = os.environ.get("TESQA_SOURCE_DIR")
    how, folder = ("TESQA_SOURCE_DIR", given) if given else ("native/ beside setup.py",
                                                              os.path.join(HERE, "native"))
    folder = os.path.abspath(folder)
    if not is_source_root(folder):
        sys.exit("tesqa: cannot find the Tesqa sources in %s (%s): a CMakeLists.txt with "
                 "project(Tesqa ...), VERSION and include/tesqa_matrix.h; the package builds its "
                 "libraries from them. Install from bindings/python inside a checkout of the "
                 "repository (native/ links to its files there), from the sdist, or set "
                 "TESQA_SOURCE_DIR to the repository's root." % (folder, how))
    return folder


def project_version(root):
    with open(os.path.join(root, "VERSION")) as f:
        version = f.readline().strip()
    if not re.fullmatch(r"[0-9]+\.[0-9]+\.[0-9]+", version):
        sys.exit("tesqa: %s/VERSION does not hold a version (MAJOR.MINOR.PATCH): %r" % (root, version))
    return version


def configured_targets(build):
    """Names of the targets a configured tree has, from CMake's file API
    (asked for before configuring); empty when CMake gave no answer."""
    names = set()
    for index in sorted(glob.glob(os.path.join(build, ".cmake", "api", "v1", "reply",
                                               "index-*.json")))[-1:]:
        with open(index) as f:
            reply = json.load(f)
        for response in reply.get("objects", []):
            if response.get("kind") != "codemodel":
                continue
            with open(os.path.join(os.path.dirname(index), response["jsonFile"])) as f:
                model = json.load(f)
            for configuration in model.get("configurations", []):
                names.update(t["name"] for t in configuration.get("targets", []))
    return names


def library_file(stem):
    if sys.platform == "darwin":
        return "lib%s.dylib" % stem
    return "lib%s.so" % stem


class build_with_libraries(build_py):
    """build_py, then the two shared libraries into the built package."""

    def run(self):
        super().run()
        root = source_root()
        cmake = os.environ.get("CMAKE") or shutil.which("cmake")
        if not cmake:
            sys.exit("tesqa: cmake not found (Debian: cmake); it builds the libraries")
        build = os.path.join(os.path.abspath(self.get_finalized_command("build").build_temp),
                             "tesqa-cmake")
        configure = [cmake, "-S", root, "-B", build, "-DCMAKE_BUILD_TYPE=Release",
                     "-DTESQA_BUILD_TESTS=OFF", "-DTESQA_BUILD_EXAMPLES=OFF",
                     "-DTESQA_INSTALL=OFF"]
        configure += shlex.split(os.environ.get("TESQA_CMAKE_ARGS", ""))
        query = os.path.join(build, ".cmake", "api", "v1", "query", "codemodel-v2")
        os.makedirs(os.path.dirname(query), exist_ok=True)
        open(query, "a").close()
        self.announce(" ".join(configure), level=2)
        subprocess.check_call(configure)
        present = configured_targets(build)
        libraries = list(LIBRARIES) + [t for t in OPTIONAL_LIBRARIES if t in present]
        compile_ = [cmake, "--build", build, "--target"] + libraries
        if not os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL"):
            compile_ += ["--parallel", str(os.cpu_count() or 1)]
        self.announce(" ".join(compile_), level=2)
        subprocess.check_call(compile_)
        package = os.path.join(self.build_lib, "tesqa")
        self.mkpath(package)
        for stem in libraries:
            name = library_file(stem)
            built = os.path.join(build, "lib", name)
            if not os.path.isfile(built):
                sys.exit("tesqa: the build made no %s" % built)
            self.copy_file(built, os.path.join(package, name))


class build_elsewhere(build):
    def finalize_options(self):
        if os.environ.get("TESQA_BUILD_BASE") and self.build_base == "build":
            self.build_base = os.path.join(os.environ["TESQA_BUILD_BASE"], "build")
        super().finalize_options()


class egg_info_elsewhere(egg_info):
    def finalize_options(self):
        if os.environ.get("TESQA_BUILD_BASE") and self.egg_base is None:
            self.egg_base = os.environ["TESQA_BUILD_BASE"]
            os.makedirs(self.egg_base, exist_ok=True)
        super().finalize_options()


class platform_wheel(bdist_wheel):
    """A wheel for one platform (it holds native libraries) but any Python 3:
    the libraries are reached through ctypes, with no compiled Python ABI."""

    def finalize_options(self):
        super().finalize_options()
        self.root_is_pure = False

    def get_tag(self):
        return ("py3", "none") + tuple(super().get_tag()[2:])


class BinaryDistribution(Distribution):
    """Installed in the platform's library folder, as native code is."""

    def has_ext_modules(self):
        return True


setup(distclass=BinaryDistribution, version=project_version(source_root()),
      cmdclass={"build": build_elsewhere, "build_py": build_with_libraries,
                "egg_info": egg_info_elsewhere, "bdist_wheel": platform_wheel})
