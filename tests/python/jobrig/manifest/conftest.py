"""Installed (or absent) legacy Tcl and Ixia packages for the manifest runner's tests."""
import importlib
import sys

import pytest

NAMES = ("tcl_kyr", "ixia_tcl")


class Packages:
    def __init__(self, root, monkeypatch):
        self.root = root
        self.mp = monkeypatch
        root.mkdir()
        monkeypatch.syspath_prepend(str(root))
        for name in NAMES:  # absent unless installed: an import of None fails
            monkeypatch.setitem(sys.modules, name, None)

    def install(self, name, versions=None, body=None):
        pkg = self.root / name
        pkg.mkdir()
        (pkg / "__init__.py").write_text(body if body is not None else
                                         "versions = %r\n" % (versions,))
        sys.modules.pop(name, None)
        importlib.invalidate_caches()
        return str(pkg)


@pytest.fixture
def packages(tmp_path, monkeypatch):
    yield Packages(tmp_path / "site", monkeypatch)
    for name in NAMES:
        sys.modules.pop(name, None)
