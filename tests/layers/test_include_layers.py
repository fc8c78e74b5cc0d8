"""include_layers.py on small trees written here: an include that runs back
up is named with its file and line, whichever way it is spelled; includes
down the house, within a layer, from the tests, and of files outside the
tree pass.
"""

import contextlib
import io
import os
import tempfile
import unittest

import include_layers


def write_tree(root, files):
    for path, text in files.items():
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "w", encoding="utf-8") as f:
            f.write(text)


# A tree whose every include runs down: the floor of each case below.
HOUSE = {
    "app/main.cpp": '#include "launcher/run.h"\n#include <windows.h>\n#include "kz_installer_module.h"\n',
    "launcher/run.h": '#include "package/walk.h"\n#include "platform/file.h"\n',
    "package/walk.h": '#include <cstdint>\n#include "fsutil/path.h"\n#include "zlib.h"\n',
    "fsutil/path.h": '#include "platform/file.h"\n',
    "platform/file.h": "",
    "platform/host/files.h": '#include "platform/file.h"\n',
    "platform/win32/file.cpp": '#include "platform/file.h"\n#include "own.h"\n'
                               '#include "platform/host/files.h"\n',
    "platform/win32/own.h": "",
    "tools/kzsetup/main.cpp": '#include "package/walk.h"\n#include "platform/host/files.h"\n',
    "sdk/kzmodule/include/kzmodule/api.h": '#include "kz_installer_module.h"\n',
    "examples/include/kz_installer_module.h": "",
    "examples/demo/module.cpp": '#include "kzmodule/api.h"\n',
    "tests/support/double.h": '#include "platform/win32/own.h"\n#include "tools/kzsetup/main.cpp"\n',
}


class BackArrows(unittest.TestCase):
    def test_each_arrow_that_runs_back_up_is_named(self):
        cases = [
            # (description, files added to HOUSE, the back arrows as (file, line, included file))
            ("the house as it should be", {}, []),
            ("package includes launcher",
             {"package/walk.h": '#include "fsutil/path.h"\n#include "launcher/run.h"\n'},
             [("package/walk.h", 2, "launcher/run.h")]),
            ("fsutil reaches package by a path beside it",
             {"fsutil/path.h": '#include "../package/walk.h"\n'},
             [("fsutil/path.h", 1, "package/walk.h")]),
            ("an angle-bracket include of a file of the tree",
             {"platform/file.h": "#include <fsutil/path.h>\n"},
             [("platform/file.h", 1, "fsutil/path.h")]),
            ("the shared platform headers include the host's",
             {"platform/file.h": '#include "platform/host/files.h"\n'},
             [("platform/file.h", 1, "platform/host/files.h")]),
            ("launcher reaches into a backend's own header",
             {"launcher/stage.cpp": '#include "platform/win32/own.h"\n'},
             [("launcher/stage.cpp", 1, "platform/win32/own.h")]),
            ("the tool includes the launcher's run sequence",
             {"tools/kzsetup/run.cpp": '#include "launcher/run.h"\n'},
             [("tools/kzsetup/run.cpp", 1, "launcher/run.h")]),
            ("product code includes a test double",
             {"package/extract.cpp": '#include "tests/support/double.h"\n'},
             [("package/extract.cpp", 1, "tests/support/double.h")]),
            ("the module header includes the SDK",
             {"examples/include/kz_installer_module.h": '#include "kzmodule/api.h"\n'},
             [("examples/include/kz_installer_module.h", 1, "sdk/kzmodule/include/kzmodule/api.h")]),
            ("an include spelled with blanks",
             {"fsutil/path.h": '  #  include "launcher/run.h"\n'},
             [("fsutil/path.h", 1, "launcher/run.h")]),
            ("a header that is not in the tree is no arrow",
             {"platform/file.h": '#include "launcher/generated.h"\n#include <launcher/none.h>\n'},
             []),
        ]
        for description, added, expected in cases:
            with self.subTest(description), tempfile.TemporaryDirectory() as root:
                write_tree(root, {**HOUSE, **added})
                back, _ = include_layers.check(root)
                self.assertEqual([(f, n, t) for f, n, _, t, _ in back], expected)
                out = io.StringIO()
                with contextlib.redirect_stdout(out), contextlib.redirect_stderr(io.StringIO()):
                    status = include_layers.main(["--root", root])
                self.assertEqual(status, 1 if expected else 0)
                for path, number, target in expected:
                    self.assertIn(f"{path}:{number}: ", out.getvalue())
                    self.assertIn(target, out.getvalue())

    def test_the_drawing_counts_the_include_lines_behind_each_arrow(self):
        with tempfile.TemporaryDirectory() as root:
            write_tree(root, HOUSE)
            _, house = include_layers.check(root)
        self.assertEqual(house[("launcher", "package")], 1)
        self.assertEqual(house[("platform/backend", "platform/host")], 1)
        self.assertEqual(house[("tests", "platform/backend")], 1)
        self.assertNotIn(("platform/backend", "platform/backend"), house)

    def test_a_tree_without_layers_is_refused(self):
        with tempfile.TemporaryDirectory() as root:
            write_tree(root, {"README.md": "", "cmake/x.cmake": ""})
            with contextlib.redirect_stderr(io.StringIO()) as err:
                self.assertEqual(include_layers.main(["--root", root]), 1)
        self.assertIn("no include between two layers", err.getvalue())


if __name__ == "__main__":
    unittest.main()
