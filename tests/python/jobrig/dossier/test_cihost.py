"""The CI run record: everything in one temporary directory, removed at clean-up."""
import argparse
import gc
import inspect
import os
import tempfile
from types import SimpleNamespace

import pytest

from vornik.jobrig.dossier.base import Dossier as BaseDossier
from vornik.jobrig.dossier.cihost import CihostDossier


@pytest.fixture(autouse=True)
def temp_area(tmp_path, monkeypatch):
    area = tmp_path / "tmp"
    area.mkdir()
    monkeypatch.setattr(tempfile, "tempdir", str(area))
    return area


def runtime(**args):
    return SimpleNamespace(args=SimpleNamespace(**args))


def test_class_and_signatures():
    assert issubclass(CihostDossier, BaseDossier)
    assert CihostDossier.__module__ == "vornik.jobrig.dossier.cihost"
    assert str(inspect.signature(CihostDossier)) == \
        "(runtime, archive_file=None, archive_dir=None, dossier_dir=None, **kwargs)"
    assert str(inspect.signature(CihostDossier.cleanup)) == "(self)"


def test_defaults_inside_the_temporary_directory(temp_area):
    d = CihostDossier(runtime())
    t = d.tempdir.name
    assert os.path.dirname(t) == str(temp_area) and os.path.basename(t).startswith("jobrig_")
    assert d.archive_dir == os.path.join(t, "archive")
    assert d.dossier_dir == os.path.join(t, "dossier") and os.path.isdir(d.dossier_dir)
    assert d.archive_file == os.path.join(t, "archive", "dossier.zip")  # the base's default
    d.cleanup()
    assert not os.path.exists(t)
    d.cleanup()  # nothing left: nothing done


@pytest.mark.parametrize("legacy,word", [(True, "-archive_file"), (False, "--archive-file")])
def test_archive_file_option(legacy, word, tmp_path):
    parser = argparse.ArgumentParser()
    group = CihostDossier.configure_parser(parser, legacy)
    assert group is not parser and group.title == "Dossier"
    opts = {a.dest: a for a in parser._actions}
    assert opts["archive_file"].option_strings == [word]
    assert opts["archive_file"].metavar == "" and opts["archive_file"].default is None
    assert opts["archive_file"].help == "specific path/file to store archive as"
    assert {"dossier_dir", "archive_dir", "no_archive"} <= set(opts)
    args = parser.parse_args([word, str(tmp_path / "out.zip")])
    assert CihostDossier(SimpleNamespace(args=args)).archive_file == str(tmp_path / "out.zip")


def test_archive_file_argument_wins_over_the_option(tmp_path):
    d = CihostDossier(runtime(archive_file="/from/option.zip"), archive_file=str(tmp_path / "arg.zip"))
    assert d.archive_file == str(tmp_path / "arg.zip")


@pytest.mark.parametrize("value", ["", None])
def test_empty_archive_file_counts_as_not_given(value):
    d = CihostDossier(runtime(archive_file=value))
    assert d.archive_file == os.path.join(d.tempdir.name, "archive", "dossier.zip")


def test_given_archive_dir_is_left_by_cleanup(tmp_path):
    keep = tmp_path / "archives"
    d = CihostDossier(runtime(archive_dir=str(keep)))
    assert d.archive_dir == str(keep) and d.dossier_dir == os.path.join(d.tempdir.name, "dossier")
    archive = d.make_archive()
    assert archive == str(keep / "dossier.zip")
    d.cleanup()
    assert os.path.isfile(archive) and not os.path.exists(d.tempdir.name)


def test_constructor_directories_win(tmp_path):
    d = CihostDossier(runtime(dossier_dir=str(tmp_path / "opt")), dossier_dir=str(tmp_path / "arg"),
                      archive_dir=str(tmp_path / "a"))
    assert d.dossier_dir == str(tmp_path / "arg") and d.archive_dir == str(tmp_path / "a")
    assert d.archive_file == str(tmp_path / "a" / "arg.zip")


def test_no_archive_keeps_the_directory_until_the_record_goes(temp_area):
    d = CihostDossier(runtime(no_archive=True))
    t = d.tempdir.name
    open(os.path.join(d.dossier_dir, "note.txt"), "w").close()
    d.cleanup()
    assert os.path.isfile(os.path.join(t, "dossier", "note.txt"))
    del d
    gc.collect()
    assert not os.path.exists(t)


def test_two_records_two_directories(temp_area):
    a, b = CihostDossier(runtime()), CihostDossier(runtime())
    assert a.tempdir.name != b.tempdir.name
    assert sorted(os.listdir(temp_area)) == sorted(os.path.basename(x.tempdir.name) for x in (a, b))
