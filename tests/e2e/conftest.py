import os
import subprocess

import pytest
import yaml

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
VORNIK = os.path.join(ROOT, "bin", "vornik")
HERE = os.path.dirname(os.path.abspath(__file__))


def default_plugins():
    from vornik.jobrig.config.defaults import DEFAULT_CONFIGURATION
    return yaml.safe_load(DEFAULT_CONFIGURATION)["plugins"]


class Runner:
    """Runs bin/vornik in a scratch directory with the recording components of rt_fakes."""

    def __init__(self, tmp_path):
        self.env = dict(os.environ)
        self.env.pop("VORNIK_LEGACY_CLI", None)
        self.move_to(tmp_path)

    def move_to(self, directory):
        self.dir = directory
        self.events_file = directory / "events.txt"
        self.config = directory / "jobrig.yaml"
        self.env.update(PYTHONPATH=HERE, RT_EVENTS=str(self.events_file),
                        JOBRIG_CONFIGURATION=str(self.config))
        self.write_config()
        self.events_file.write_text("")
        os.chmod(self.events_file, 0o666)

    def write_config(self, plugins=None, components=None):
        table = {name: None for name in default_plugins()}
        table.update(plugins if plugins is not None else {
            "SecondPlugin": {"order": 20, "enabled": True, "module": "rt_fakes"},
            "FirstPlugin": {"order": 10, "enabled": True, "module": "rt_fakes"},
            "OffPlugin": {"order": 30, "enabled": False, "module": "rt_fakes"},
            "GhostPlugin": {"order": 5, "enabled": True, "module": "rt_fakes_missing"},
        })
        comps = {
            "dossier": {"class": "rt_fakes.RecordingDossier"},
            "reporter": {"class": "rt_fakes.RecordingReporter"},
            "job": {"class": "rt_fakes.RecordingJob"},
        }
        comps.update(components or {})
        self.config.write_text(yaml.safe_dump({"plugins": table, "components": comps}))

    def job(self, name="myjob.py", body="def main(runtime):\n    pass\n"):
        path = self.dir / name
        path.write_text(body)
        return path

    def run(self, *args, env=None, prefix=()):
        e = dict(self.env, **(env or {}))
        return subprocess.run([*prefix, VORNIK, *map(str, args)], cwd=self.dir, env=e,
                              capture_output=True, text=True, timeout=60)

    def events(self):
        if not self.events_file.exists():
            return []
        return self.events_file.read_text().splitlines()


@pytest.fixture
def runner(tmp_path):
    return Runner(tmp_path)
