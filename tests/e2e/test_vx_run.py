"""Whole runs through bin/vornik with the default reporter and plugins built on the plugin base."""
import glob
import json
import os

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))

PLUGINS = '''
from vornik.jobrig.plugins.bases import BasePlugin


class Broken(BasePlugin):
    def pre_job(self, job):
        raise RuntimeError("no testbed given")


class Steps(BasePlugin):
    @classmethod
    def configure_parser(cls, parser, legacy_cli=True):
        parser.add_argument("-steps_label" if legacy_cli else "--steps-label", dest="steps_label",
                            default="none")

    def post_job(self, job, reporter):
        with reporter.report("step-" + self.args.steps_label):
            pass


class Quiet(BasePlugin):
    def pre_job(self):
        pass
'''

JOB = '''
import os

def main(runtime):
    r = runtime.reporter
    with open(os.environ["RT_EVENTS"], "a") as fh:
        fh.write("reporter image=%s meta=%s xml=%s client=%s\\n" % (
            r.image, sorted(r.meta.items()), bool(r.generate_xml), r.client is not None))
'''


def find(records, **want):
    return [r for r in records if all(r.get(k) == v for k, v in want.items())]


@pytest.mark.parametrize("xml_option", [[], ["-no_xml_report"]])
def test_run_records_failed_stages_and_sections(runner, tmp_path, xml_option):
    (tmp_path / "vx_e2e_plugins.py").write_text(PLUGINS)
    runner.write_config(
        plugins={name: {"order": order, "enabled": True, "module": "vx_e2e_plugins"}
                 for order, name in ((10, "Broken"), (20, "Steps"), (30, "Quiet"))},
        components={"reporter": {"class": "vornik.jobrig.reporter.vx.VXReporter"}})
    job = runner.job(body=JOB)
    res = runner.run("run", "job", job, "-dossier_dir", tmp_path / "d", "-image", "img-7",
                     "-meta", "a=1", "-meta", "b=2", "-steps_label", "one", *xml_option,
                     env={"PYTHONPATH": HERE + os.pathsep + str(tmp_path)})
    assert res.returncode == 0, res.stdout + res.stderr
    assert "Caught error in plugin 'Broken'" in res.stdout + res.stderr
    xml = not xml_option
    [line] = [e for e in runner.events() if e.startswith("reporter ")]
    assert line == "reporter image=img-7 meta=[('a', '1'), ('b', '2')] xml=%s client=True" % xml

    dossier = tmp_path / "d"
    tree = json.loads((dossier / "results.json").read_text())
    sections = tree["sections"]
    [broken] = find(sections, name="Broken")
    assert broken["type"] == "PreJobPlugin"
    assert "errored" in json.dumps(broken["result"])
    assert "Caught error in Plugin" in json.dumps(broken["result"])
    assert "RuntimeError: no testbed given" in json.dumps(broken["result"])
    [step] = find(sections, id="step-one")
    assert step["type"] == "PluginSection" and "passed" in json.dumps(step["result"])
    assert not find(sections, name="Quiet") and not find(sections, name="Steps")
    assert bool(glob.glob(str(dossier / "Results*.xml"))) is xml
