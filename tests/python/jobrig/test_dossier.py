"""The run record."""
import os
import socket
import types
import zipfile

from vornik.jobrig.dossier import Dossier
from vornik.jobrig.dossier.base import Dossier as BaseDossier


def runtime(**args):
    return types.SimpleNamespace(args=types.SimpleNamespace(**args))


def test_defaults_under_runs(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    d = Dossier(runtime(jobfile="some/dir/nightly.py"))
    assert issubclass(Dossier, BaseDossier)
    assert os.path.dirname(d.dossier_dir) == str(tmp_path / "runs")
    assert os.path.basename(d.dossier_dir).startswith("nightly.") and os.path.isdir(d.dossier_dir)
    assert d.archive_file == str(tmp_path / "runs" / "archive" / (os.path.basename(d.dossier_dir) + ".zip"))
    assert d.no_archive is False


def test_keywords_win_over_run_arguments(tmp_path):
    d = BaseDossier(runtime=runtime(dossier_dir=str(tmp_path / "x"), archive_dir=str(tmp_path / "ax")),
                    dossier_dir=str(tmp_path / "y"), archive_dir=str(tmp_path / "ay"), extra=1)
    assert d.dossier_dir == str(tmp_path / "y") and d.archive_file == str(tmp_path / "ay" / "y.zip")


def test_archive_holds_regular_files_only(tmp_path):
    d = Dossier(runtime(dossier_dir=str(tmp_path / "run1"), archive_dir=str(tmp_path / "arch")))
    (tmp_path / "run1" / "sub").mkdir()
    (tmp_path / "run1" / "sub" / "a.txt").write_text("A")
    (tmp_path / "secret").write_text("outside")
    os.symlink(tmp_path / "secret", tmp_path / "run1" / "link")
    sock = socket.socket(socket.AF_UNIX)
    sock.bind(str(tmp_path / "run1" / "sock"))
    try:
        path = d.make_archive()
    finally:
        sock.close()
    assert path == d.archive_file
    with zipfile.ZipFile(path) as zf:
        names = set(zf.namelist())
        assert "run1/sub/a.txt" in names and zf.read("run1/sub/a.txt") == b"A"
        assert not any(n.endswith(("link", "sock")) for n in names)


def test_no_archive(tmp_path):
    d = Dossier(runtime(dossier_dir=str(tmp_path / "r"), no_archive=True))
    assert d.no_archive is True and d.make_archive() is None
    d.cleanup()
    assert os.path.isdir(d.dossier_dir)
