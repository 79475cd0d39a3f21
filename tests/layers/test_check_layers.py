"""tools/check_layers on small trees made for each rule, and on a copy of
the project's own tree with a wrong-way dependency planted into it."""

import importlib.machinery
import importlib.util
import json
import os
import shutil
import subprocess
import tempfile
import unittest

SOURCE = os.environ.get("KIVO_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
BUILD = os.environ.get("KIVO_BUILD_DIR")
_loader = importlib.machinery.SourceFileLoader("check_layers", os.path.join(SOURCE, "tools", "check_layers"))
_spec = importlib.util.spec_from_loader("check_layers", _loader)
check_layers = importlib.util.module_from_spec(_spec)
_loader.exec_module(check_layers)


def make_tree(root, files, include_dirs=()):
    """Writes files ({path: text}) under root, a CMakeLists.txt in each
    module folder named with a trailing "/", and a compile_commands.json
    that compiles every .cpp with include_dirs ({folder of the .cpp: [dirs]}
    or a list for all)."""
    for path, text in files.items():
        full = os.path.join(root, path)
        if path.endswith("/"):
            os.makedirs(full, exist_ok=True)
            full = os.path.join(full, "CMakeLists.txt")
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w") as f:
            f.write(text)
    build = os.path.join(root, "build")
    os.makedirs(build, exist_ok=True)
    entries = []
    for path in files:
        if path.endswith(".cpp"):
            dirs = include_dirs if isinstance(include_dirs, (list, tuple)) else include_dirs.get(
                os.path.dirname(path), [])
            entries.append({"directory": build, "file": os.path.join(root, path),
                            "arguments": ["c++"] + ["-I" + os.path.join(root, d) for d in dirs] + ["-c", path]})
    with open(os.path.join(build, "compile_commands.json"), "w") as f:
        json.dump(entries, f)
    return build


# Modules used by the small trees: one per layer.
BASE = {
    "sim/chip/": "", "sim/chip/include/chip/bus.h": "#pragma once\n",
    "sim/board/": "", "sim/board/oled.cpp": '#include <chip/bus.h>\n',
    "qmv_layers/core/": "", "qmv_layers/core/record.h": "#pragma once\n",
    "targets/m47/zelk_hal/": "", "targets/m47/zelk_hal/zelk_hal_gpio.h": '#include <record.h>\n',
    "lib/toolbox/": "", "lib/toolbox/path.h": '#include <zelk_hal_gpio.h>\n',
    "applications/services/power/": "", "applications/services/power/power.h": '#include <path.h>\n',
    "applications/services/input/": "", "applications/services/input/input.h": '#include <record.h>\n',
}
INCLUDES = ["sim/chip/include", "qmv_layers/core", "targets/m47/zelk_hal", "lib/toolbox",
            "applications/services/power", "applications/services/input"]


class SmallTrees(unittest.TestCase):
    def check(self, extra):
        with tempfile.TemporaryDirectory() as root:
            build = make_tree(root, {**BASE, **extra}, INCLUDES)
            return check_layers.check(root, build)

    def test_each_rule(self):
        # (what is planted, the one line expected, or None for a clean tree)
        cases = [
            ("a downward include", {"applications/services/power/power.cpp": "#include <path.h>\n#include <record.h>\n"},
             None),
            ("a library including a service",
             {"lib/toolbox/path.cpp": "#include <vector>\n#include <power.h>\n"},
             "lib/toolbox/path.cpp:2: includes applications/services/power/power.h: libraries (lib) may not depend on "
             "services and applications (applications), a layer above it"),
            ("the runtime core including the hardware layer, quoted through a relative path",
             {"qmv_layers/core/record.cpp": '#include "../../targets/m47/zelk_hal/zelk_hal_gpio.h"\n'},
             "qmv_layers/core/record.cpp:1: includes targets/m47/zelk_hal/zelk_hal_gpio.h: runtime core (qmv_layers) "
             "may not depend on hardware layer (targets/m47/zelk_hal), a layer above it"),
            ("a board model including a firmware header",
             {"sim/board/oled.cpp": "#include <chip/bus.h>\n#include <zelk_hal_gpio.h>\n"},
             "sim/board/oled.cpp:2: includes targets/m47/zelk_hal/zelk_hal_gpio.h: the outside world (sim/board) "
             "reaches the firmware only through the simulated chip, not through hardware layer (targets/m47/zelk_hal)"),
            ("firmware including a board model",
             {"sim/board/include/board/oled.h": "#pragma once\n",
              "applications/services/power/power.cpp": '#include "../../../sim/board/include/board/oled.h"\n'},
             "applications/services/power/power.cpp:1: includes sim/board/include/board/oled.h: services and "
             "applications (applications) may not depend on the simulation's outside world (sim/board)"),
            ("test code may reach up and into the models",
             {"lib/toolbox/tests/path_test.cpp": "#include <power.h>\n#include <chip/bus.h>\n"}, None),
            ("a system header that shares a name with one of the tree's (not on the include path)",
             {"qmv_layers/core/record.cpp": "#include <semaphore.h>\n",
              "applications/services/sync/": "", "applications/services/sync/semaphore.h": "#pragma once\n"}, None),
        ]
        for what, files, expected in cases:
            with self.subTest(what):
                problems = self.check(files)
                self.assertEqual(problems, [expected] if expected else [])

    def test_circle_between_two_services(self):
        problems = self.check({
            "applications/services/power/power.cpp": "#include <input.h>\n",
            "applications/services/input/input.cpp": "#include <path.h>\n#include <power.h>\n",
        })
        self.assertEqual(len(problems), 1, problems)
        self.assertIn("modules in a circle (applications/services/input -> applications/services/power -> "
                      "applications/services/input)", problems[0])
        self.assertIn("applications/services/input/input.cpp:2: includes applications/services/power/power.h",
                      problems[0])
        self.assertIn("applications/services/power/power.cpp:1: includes applications/services/input/input.h",
                      problems[0])

    def test_cmake_links(self):
        cases = [
            ("a library linking the runtime", "lib/toolbox/", "add_library(toolbox STATIC path.cpp)\n"
             "target_link_libraries(toolbox PUBLIC core)\n", None),
            ("the runtime linking a library", "qmv_layers/core/", "add_library(core STATIC record.cpp)\n\n"
             "target_link_libraries(core\n  PRIVATE toolbox)\n",
             "qmv_layers/core/CMakeLists.txt:3: core links toolbox: runtime core (qmv_layers) may not depend on "
             "libraries (lib), a layer above it"),
            ("a test of the runtime linking a service", "qmv_layers/core/", "add_library(core STATIC record.cpp)\n"
             "kivo_add_gtest(NAME core_test SOURCES tests/t.cpp LIBS core power)\n", None),
            # A library of test sources alone is test code though its folder's CMakeLists.txt declares it.
            ("a test support library linking a service", "qmv_layers/core/", "add_library(core STATIC record.cpp)\n"
             "add_library(core_test_support STATIC tests/support.cpp ${CMAKE_CURRENT_SOURCE_DIR}/tests/more.cpp)\n"
             "target_link_libraries(core_test_support PUBLIC power)\n", None),
            ("a library linking a test support library", "lib/toolbox/", "add_library(toolbox STATIC path.cpp)\n"
             "add_library(toolbox_test_support STATIC tests/support.cpp)\n"
             "target_link_libraries(toolbox PRIVATE toolbox_test_support)\n",
             "lib/toolbox/CMakeLists.txt:3: toolbox links toolbox_test_support: libraries (lib) may not depend on "
             "test code (lib/toolbox/tests/support.cpp)"),
        ]
        base = {"lib/toolbox/": "add_library(toolbox STATIC path.cpp)\n",
                "qmv_layers/core/": "add_library(core STATIC record.cpp)\n",
                "applications/services/power/": "add_library(power STATIC power.cpp)\n"}
        for what, folder, text, expected in cases:
            with self.subTest(what):
                self.assertEqual(self.check({**base, folder: text}), [expected] if expected else [])

    def test_exceptions_are_narrow(self):
        storage = {"applications/services/storage/": "", "applications/services/storage/storage.h": "",
                   "applications/services/storage/storage_i.h": ""}
        with tempfile.TemporaryDirectory() as root:
            build = make_tree(root, {**BASE, **storage,
                                     "lib/toolbox/path.cpp": "#include <storage.h>\n#include <storage_i.h>\n"},
                              INCLUDES + ["applications/services/storage"])
            problems = check_layers.check(root, build)
        # The client API is allowed, the service's insides are not.
        self.assertEqual(problems, [
            "lib/toolbox/path.cpp:2: includes applications/services/storage/storage_i.h: libraries (lib) may not "
            "depend on services and applications (applications), a layer above it"])


@unittest.skipUnless(BUILD and os.path.exists(os.path.join(BUILD, "compile_commands.json")),
                     "needs a configured build (KIVO_BUILD_DIR)")
class PlantedInTheTree(unittest.TestCase):
    """A copy of the project's sources, with its compile commands pointed at
    the copy: clean as it is, and failing on each dependency planted."""

    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.mkdtemp()
        cls.root = os.path.join(cls.tmp, "src")
        files = subprocess.run(["git", "ls-files", "-co", "--exclude-standard"], cwd=SOURCE, check=True,
                               capture_output=True, text=True).stdout.split("\n")
        for f in files:
            if f.endswith(check_layers.SOURCE_SUFFIXES) or f.endswith("CMakeLists.txt"):
                os.makedirs(os.path.dirname(os.path.join(cls.root, f)), exist_ok=True)
                shutil.copyfile(os.path.join(SOURCE, f), os.path.join(cls.root, f))
        cls.build = os.path.join(cls.tmp, "build")
        os.makedirs(cls.build)
        text = open(os.path.join(BUILD, "compile_commands.json")).read()
        with open(os.path.join(cls.build, "compile_commands.json"), "w") as f:
            f.write(text.replace(os.path.realpath(SOURCE), cls.root))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp)

    def plant(self, path, line):
        full = os.path.join(self.root, path)
        with open(full) as f:
            original = f.read()
        try:
            with open(full, "w") as f:
                f.write(line + "\n" + original)
            return check_layers.check(self.root, self.build)
        finally:
            with open(full, "w") as f:
                f.write(original)

    def test_clean_as_it_is(self):
        self.assertEqual(check_layers.check(self.root, self.build), [])

    def test_planted(self):
        cases = [
            ("the HTTP API back on the server's header", "applications/services/web_server/http_api/http_api.h",
             '#include "../web_server.h"', "modules in a circle"),
            ("a driver on the board", "lib/drivers/ns4168.cpp", '#include "../../targets/m47/board/zelk_hal_sai.h"',
             "modules in a circle (lib/drivers -> targets/m47/board -> lib/drivers)"),
            ("the drivers linking the board", "lib/drivers/CMakeLists.txt", "target_link_libraries(drivers PUBLIC zelk_hal)",
             "modules in a circle (lib/drivers -> targets/m47/board -> lib/drivers)"),
            ("the hardware layer on a driver", "targets/m47/zelk_hal/zelk_hal_gpio.cpp", '#include "../../../lib/drivers/ns4168.h"',
             "targets/m47/zelk_hal/zelk_hal_gpio.cpp:1: includes lib/drivers/ns4168.h: hardware layer"),
            ("the runtime core on the hardware layer", "qmv_layers/core_libs/lib/zelk/core/memmgr.cpp",
             "#include <zelk_hal_memory.h>", "qmv_layers/core_libs/lib/zelk/core/memmgr.cpp:1: includes "
             "targets/m47/zelk_hal/zelk_hal_memory.h: runtime core"),
            ("the loader on the desktop", "applications/services/loader/loader.cpp", '#include "../desktop/desktop.h"',
             "modules in a circle (applications/services/desktop -> applications/services/loader -> "
             "applications/services/desktop)"),
            ("a co-processor model on a firmware header", "sim/coprocessor/channels.cpp",
             '#include "../../applications/services/intercom/intercom.h"',
             "sim/coprocessor/channels.cpp:1: includes applications/services/intercom/intercom.h: the outside world"),
        ]
        for what, path, line, expected in cases:
            with self.subTest(what):
                problems = self.plant(path, line)
                self.assertEqual(len(problems), 1, problems)
                self.assertIn(expected, problems[0])


if __name__ == "__main__":
    unittest.main()
