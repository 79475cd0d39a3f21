"""tools/format on small trees that carry the project's .clang-format files:
what --check reports, and what formatting in place leaves."""

import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE = os.environ.get("KIVO_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
FORMAT = os.path.join(SOURCE, "tools", "format")
STYLES = [".clang-format", "lib/fatfs/.clang-format", "lib/lvgl/.clang-format"]


def run(root, *args):
    return subprocess.run([sys.executable, FORMAT, *args], cwd=root, capture_output=True, text=True)


class Format(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp()
        for style in STYLES:
            os.makedirs(os.path.dirname(os.path.join(self.root, style)), exist_ok=True)
            shutil.copy(os.path.join(SOURCE, style), os.path.join(self.root, style))

    def tearDown(self):
        shutil.rmtree(self.root)

    def put(self, path, text):
        full = os.path.join(self.root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w") as f:
            f.write(text)
        return path

    def test_check(self):
        # (what, file, text, the line reported or None for a formatted file)
        cases = [
            ("the tree's own style", "applications/a.cpp",
             "int f(int x) {\n    if(x > 0) return 1;\n    return 0;\n}\n", None),
            ("a space after if in the tree's style", "applications/b.cpp",
             "int f(int x) {\n    if (x > 0) return 1;\n    return 0;\n}\n", 2),
            ("two-space indent in the file system library", "lib/fatfs/c.cpp",
             "int f(int x) {\n  if (x > 0) return 1;\n  return 0;\n}\n", None),
            ("the tree's four spaces in the file system library", "lib/fatfs/d.cpp",
             "int f(int x) {\n    if (x > 0) return 1;\n    return 0;\n}\n", 2),
            ("indented case labels in the graphics library", "lib/lvgl/e.cpp",
             "int f(int x) {\n    switch (x) {\n        case 1:\n            return 2;\n    }\n    return 0;\n}\n", None),
            ("a table the style would reflow, kept by clang-format off", "applications/f.cpp",
             "// clang-format off\nconst int kTable[] = {\n    1,  2,\n    30, 40,\n};\n// clang-format on\n", None),
            ("the same table unprotected", "applications/g.cpp",
             "const int kTable[] = {\n    1,  2,\n    30, 40,\n};\n", 2),
        ]
        for what, path, text, line in cases:
            with self.subTest(what):
                self.put(path, text)
                result = run(self.root, "--check", path)
                if line is None:
                    self.assertEqual((result.returncode, result.stdout), (0, ""), result.stderr)
                else:
                    self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                    self.assertEqual(result.stdout, f"{path}:{line}: not formatted (tools/format {path})\n")

    def test_formatting_in_place_leaves_the_check_clean(self):
        bad = self.put("applications/h.cpp", "int   f( int x ){ return x*2; }\n")
        untouched = self.put("applications/i.cpp", "int g() { return 1; }\n")
        self.assertEqual(run(self.root, "--check", bad, untouched).returncode, 1)
        self.assertEqual(run(self.root, bad, untouched).returncode, 0)
        with open(os.path.join(self.root, bad)) as f:
            self.assertEqual(f.read(), "int f(int x) { return x * 2; }\n")
        self.assertEqual(run(self.root, "--check", bad, untouched).returncode, 0)


if __name__ == "__main__":
    unittest.main()
