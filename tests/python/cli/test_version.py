"""The installation check of 'vornik version check'."""
import os
import subprocess
import sys

from vornik.cli import version

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))


def test_sound_installation(capsys):
    assert version.problems() == []
    assert version.check() == 0
    assert capsys.readouterr().out == "vornik 1.0.0: installation is sound\n"


def test_broken_installation(monkeypatch, capsys):
    monkeypatch.setitem(sys.modules, "vornik.vextrial", None)
    assert version.main(["check"]) == 1
    out = capsys.readouterr().out.splitlines()
    assert out[0].startswith("cannot import vornik.vextrial: ModuleNotFoundError")
    assert out[-1] == "vornik 1.0.0: installation check failed"


def test_command_line():
    vornik = os.path.join(ROOT, "bin", "vornik")
    done = subprocess.run([vornik, "version", "check"], capture_output=True, text=True)
    assert (done.returncode, done.stdout) == (0, "vornik 1.0.0: installation is sound\n")
    done = subprocess.run([vornik, "version", "nonsense"], capture_output=True, text=True)
    assert done.returncode == 2 and "usage: vornik version check" in done.stderr


def test_command_line_names_a_broken_configuration_file(tmp_path):
    cfg = tmp_path / "vornik.yaml"
    cfg.write_text("cli: [unclosed\n")
    vornik = os.path.join(ROOT, "bin", "vornik")
    done = subprocess.run([vornik, "version", "check"], capture_output=True, text=True,
                          env=dict(os.environ, VORNIK_CONFIGURATION=str(cfg)))
    assert done.returncode == 1
    cause = ("cannot import vornik.configuration: ValueError: cannot read configuration file "
             "%s: while parsing" % cfg)
    assert any(line.startswith(cause) for line in done.stdout.splitlines()), done.stdout
