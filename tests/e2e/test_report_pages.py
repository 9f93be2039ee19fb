"""Whole runs through bin/vornik that ask for the unit-test XML report and the HTML log page."""
import html
import os
import shutil
import subprocess
import textwrap
import xml.etree.ElementTree as ET

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
VORNIK = os.path.join(ROOT, "bin", "vornik")

SCRIPT = '''
import logging
from vornik.vextrial import common_setup, fail, subsection, test, testcase

log = logging.getLogger("checks")


@common_setup
class CommonSetup:
    @subsection
    def connect(self):
        log.warning("connecting to <r1> & friends")


@testcase
class Routes:
    @test
    def default_route(self):
        log.warning("route table checked")

    @test
    def ipv6(self):
        log.warning("ipv6 missing")
        fail("no ipv6")
'''

JOB = '''
import os
from vornik.jobrig import run

def main(runtime):
    run(testscript=os.path.join(os.path.dirname(__file__), "checks.py"), taskid="checks",
        runtime=runtime)
'''


def run_job(tmp_path, *options, legacy=True):
    (tmp_path / "checks.py").write_text(SCRIPT)
    job = tmp_path / "pages.py"
    job.write_text(JOB)
    dossier = tmp_path / "dossier"
    env = dict(os.environ, PYTHONPATH=os.path.join(ROOT, "python"),
               VORNIK_LEGACY_CLI="1" if legacy else "0")
    dossier_opt = "-dossier_dir" if legacy else "--dossier-dir"
    archive_opt = "-no_archive" if legacy else "--no-archive"
    res = subprocess.run([VORNIK, "run", "job", str(job), dossier_opt, str(dossier), archive_opt,
                          *map(str, options)], cwd=tmp_path, env=env, capture_output=True,
                         text=True, timeout=180)
    assert res.returncode == 0, res.stdout + res.stderr
    return dossier, res.stdout + res.stderr


def test_testxml_report_of_a_run(tmp_path):
    out = tmp_path / "ci" / "reports"
    dossier, output = run_job(tmp_path, "--testxml", out, "--testxml-include-logs", legacy=False)
    assert "Generating Testxml report files" in output
    root = ET.parse(dossier / "testxml.xml").getroot()
    assert root.tag == "testsuites"
    [suite] = root.findall("testsuite")
    assert suite.get("name") == "1_checks"
    cases = suite.findall("testcase")
    assert [c.get("name") for c in cases] == ["001_common_setup", "002_Routes"]
    assert "connecting to <r1> & friends" in cases[0].findtext("system-out")
    assert "ipv6 missing" in cases[1].findtext("system-out")
    assert cases[0].find("failure") is None
    assert cases[1].find("failure").get("message") == "Test failed"
    summary = (dossier / "report.html").read_text()
    assert "(P: 1, Px: 0," in summary and "F: 1," in summary and "50.00%" in summary
    assert summary.endswith("</table>")
    for name in ("testxml.xml", "report.html"):
        assert (out / name).read_bytes() == (dossier / name).read_bytes()


def test_no_reports_without_options(tmp_path):
    dossier, output = run_job(tmp_path, "-testxml_include_logs")
    assert not (dossier / "testxml.xml").exists()
    assert not list(dossier.glob("*.html"))
    assert "Generating" not in output


def chromium():
    for name in ("chromium", "chromium-browser"):
        path = shutil.which(name)
        if path:
            return path
    return None


def test_html_log_page_in_a_browser(tmp_path):
    out = tmp_path / "pages"
    xml_out = tmp_path / "xml"
    dossier, output = run_job(tmp_path, "-html_logs", out, "-testxml", "-testxml_dir", xml_out)
    assert "Generating HTML report file" in output
    assert ET.parse(xml_out / "testxml.xml").getroot().find("testsuite").get("name") == "1_checks"
    assert (xml_out / "report.html").read_bytes() == (dossier / "report.html").read_bytes()
    page = dossier / "TaskLog.pages.html"
    assert (out / "TaskLog.pages.html").read_bytes() == page.read_bytes()
    raw = page.read_text()
    assert "connecting to &lt;r1&gt; &amp; friends" in raw and "<r1>" not in raw

    browser = chromium()
    if browser is None:
        pytest.skip("no chromium binary on this machine (scripts/install-deps installs it)")
    profile = tmp_path / "profile"
    res = subprocess.run([browser, "--headless", "--no-sandbox", "--disable-gpu",
                          "--user-data-dir=%s" % profile, "--dump-dom", page.as_uri()],
                         capture_output=True, text=True, timeout=120)
    assert res.returncode == 0, res.stderr
    dom = res.stdout
    # what the browser built: the figures and the escaped log text as text, not markup
    assert '<span id="overall-result" class="result failed">FAILED</span>' in dom
    assert '<span id="total-pass">1</span>' in dom and '<span id="total-fail">1</span>' in dom
    assert "<r1>" not in dom
    pres = [html.unescape(p.split(">", 1)[1]) for p in dom.split("<pre")[1:]]
    pres = [p.split("</pre>", 1)[0] for p in pres]
    assert len(pres) == 3  # connect, default_route, ipv6
    assert "connecting to <r1> & friends" in pres[0]
    assert "route table checked" in pres[1] and "ipv6 missing" not in pres[1]
    assert "ipv6 missing" in pres[2]
    assert "ipv6" in dom and "default_route" in dom
