"""Builds the extension spotfind._core from the library's sources.

The sources are those of the CMake library target (core/, detect/, render/,
pnm/ beside this folder) and, where pkg-config finds libvips, the image reader
(imageio/) and the application layer (app/); pybind11's headers come from
pybind11-dev or python3-pybind11.
"""

import os
import re
import subprocess
from pathlib import Path

from concurrent.futures import ThreadPoolExecutor

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent
VERSION = (ROOT / "VERSION").read_text(encoding="ascii").strip()

# setuptools takes source paths relative to this folder only.
sources = ["src/module.cpp"]
for folder in ("core", "detect", "render", "pnm"):
    sources += sorted(os.path.relpath(p, HERE) for p in (ROOT / folder).glob("*.cpp"))

include_dirs = [str(ROOT)]
define_macros = [("SPOTFIND_VERSION", f'"{VERSION}"')]
compile_args, link_args = [], []
# The image reader of spots (imageio/), where libvips is installed.
try:
    if not (ROOT / "imageio").is_dir():
        raise OSError("no imageio folder")
    vips_cflags = subprocess.run(["pkg-config", "--cflags", "vips"], capture_output=True,
                                 text=True, check=True).stdout.split()
    vips_libs = subprocess.run(["pkg-config", "--libs", "vips"], capture_output=True,
                               text=True, check=True).stdout.split()
except (OSError, subprocess.CalledProcessError):  # no libvips: read_pnm only
    pass
else:
    # The application layer (app/; nlohmann-json's headers from nlohmann-json3-dev), its
    # sources as its CMake library lists them.
    sources += ["src/image_binding.cpp", "src/tiled_binding.cpp", "src/app_binding.cpp"]
    app = (ROOT / "app" / "CMakeLists.txt").read_text(encoding="utf-8")
    listed = re.search(r"add_library\(spot_app STATIC(.*?)\)", app, re.S).group(1)
    for name in re.findall(r"\S+\.cpp", listed):
        path = ROOT / name.replace("${CMAKE_SOURCE_DIR}/", "") if "$" in name else ROOT / "app" / name
        sources.append(os.path.relpath(path, HERE))
    sources += sorted(os.path.relpath(p, HERE) for p in (ROOT / "imageio").glob("*.cpp"))
    define_macros.append(("SPOT_IMAGE_READER", None))
    compile_args += vips_cflags
    link_args += vips_libs
try:
    import pybind11
except ImportError:  # pybind11-dev alone: the headers are in /usr/include
    pass
else:
    include_dirs.append(pybind11.get_include())


class parallel_build_ext(build_ext):
    """Compiles the sources of the extension on several threads (setuptools
    runs one compiler at a time)."""

    def build_extensions(self):
        cc = self.compiler

        def compile(sources, output_dir=None, macros=None, include_dirs=None, debug=0,
                    extra_preargs=None, extra_postargs=None, depends=None):
            macros, objects, extra, pp_opts, build = cc._setup_compile(
                output_dir, macros, include_dirs, sources, depends, extra_postargs)
            cc_args = cc._get_cc_args(pp_opts, debug, extra_preargs)
            with ThreadPoolExecutor(min(6, os.cpu_count() or 1)) as pool:
                list(pool.map(lambda obj: cc._compile(obj, *build[obj], cc_args, extra, pp_opts),
                              objects))
            return objects

        cc.compile = compile
        super().build_extensions()


setup(
    version=VERSION,
    packages=["spotfind"],
    ext_modules=[
        Extension(
            "spotfind._core",
            sources=sources,
            include_dirs=include_dirs,
            define_macros=define_macros,
            extra_compile_args=["-std=c++17", "-fvisibility=hidden", "-pthread"] + compile_args,
            extra_link_args=["-pthread"] + link_args,
            language="c++",
        )
    ],
    cmdclass={"build_ext": parallel_build_ext},
)
