"""The report e-mails, their message and the mail sender, with a real SMTP server on loopback."""
import argparse
import inspect
import logging
import os
import socket
from types import SimpleNamespace

import pytest

from vornik.configuration import configuration
from vornik.datastructures import MetaClassFactory, NestedAttrDict, OrderableDict
from vornik.jobrig import email as em
from vornik.jobrig.base import Component
from vornik.log.utils import banner
from vornik.results import ResultCounter

LOGGER = "vornik.jobrig.email"


def counter(**counts):
    c = ResultCounter()
    c.update(counts)
    return c


def make_runtime(user="tester", job=True, **args):
    env = NestedAttrDict(prefix="/opt/vornik", user=user, argv={"all": "vornik run job x.py"},
                         python={"name": "CPython", "version": "3.11.2", "architecture": "64bit"},
                         host={"name": "lab1", "distro": "Debian 12", "architecture": "x86_64"})
    rt = SimpleNamespace(env=env, archive="/runs/archive/nightly.zip",
                         tasks=SimpleNamespace(count=3, error_str="(1 failed to run)"),
                         args=argparse.Namespace(**dict(dict(subject=None, nomail=False,
                                                             mailhtml=False, to_addrs=None),
                                                        **args)))
    if job:
        rt.job = SimpleNamespace(name="nightly", job_result="FAILED", starttime="t0",
                                 stoptime="t1", formatted_elapsedtime="0:01:02",
                                 results=counter(passed=2, failed=1),
                                 section_results=counter(passed=5, errored=1))
    rt.mail_report = em.TextEmailReport(rt)
    return rt


@pytest.fixture(autouse=True)
def no_subject_setting():
    saved = configuration.pop("email", None)
    yield
    configuration.pop("email", None)
    if saved is not None:
        configuration["email"] = saved


@pytest.fixture
def smtp(smtp_server):
    configuration.set("email.smtp", {"host": smtp_server.host, "port": smtp_server.port})
    return smtp_server


# --- module constants ------------------------------------------------------------------------

def test_module_names_and_templates():
    names = [n for n in vars(em) if n in (
        "logger", "__jobrig_infra__", "EMAIL_SUBJECT_CFG", "TEST_RESULT_ROW", "ERROR_SUBJECT",
        "PLUGIN_ERROR_SUBJECT", "ERROR_BODY", "DEFAULT_SUBJECT", "DEFAULT_CONTENT", "MailBot",
        "AbstractEmailReport", "ExceptionEmailReport", "TextEmailReport")]
    assert names == ["logger", "__jobrig_infra__", "EMAIL_SUBJECT_CFG", "TEST_RESULT_ROW",
                     "ERROR_SUBJECT", "PLUGIN_ERROR_SUBJECT", "ERROR_BODY", "DEFAULT_SUBJECT",
                     "DEFAULT_CONTENT", "MailBot", "AbstractEmailReport", "ExceptionEmailReport",
                     "TextEmailReport"]
    assert em.logger.name == LOGGER and em.__jobrig_infra__ is True
    assert em.EMAIL_SUBJECT_CFG == "email.subject"
    assert type(em.DEFAULT_CONTENT) is OrderableDict and list(em.DEFAULT_CONTENT) == ["Jobrig Report"]
    body = em.DEFAULT_CONTENT["Jobrig Report"].split("\n")
    assert len(body) == 42 and body[0] == "Vornik Instance   : {runtime.env.prefix}"
    assert body[28] == "Success Rate   : {runtime.job.results[success_rate]:.02f} %"
    assert body[41] == ("Section Success Rate   : "
                        "{runtime.job.section_results[success_rate]:.02f} %")
    err = em.ERROR_BODY.split("\n")
    assert em.ERROR_BODY.endswith("{traceback}\n") and len(err) == 24 and err[23] == ""
    assert err[13] == "-" * 80 and err[15:21] == body[0:6]
    assert em.PLUGIN_ERROR_SUBJECT.endswith("!!! exceptions occurred in Jobrig plugins !!!")
    row = em.TEST_RESULT_ROW.format(name="setup", max_len=8, result="passed")
    assert row == "setup   " + "    passed" and len(row) == 18
    assert em.TEST_RESULT_ROW.format(name="a_longer_name", max_len=3, result="x") == \
        "a_longer_name" + " " * 9 + "x"


# --- the run report --------------------------------------------------------------------------

def test_run_report_owns_a_copy_of_the_default_section():
    rt = make_runtime()
    a, b = em.TextEmailReport(rt), em.TextEmailReport(rt, contents=OrderableDict())
    assert list(a.contents) == list(b.contents) == ["Jobrig Report"]
    a.contents.insert("!!! Exception Occurred !!!", "tb", 0)
    assert list(a.contents) == ["!!! Exception Occurred !!!", "Jobrig Report"]
    assert list(b.contents) == list(em.DEFAULT_CONTENT) == ["Jobrig Report"]
    mine = OrderableDict(A="a")
    c = em.TextEmailReport(rt, "S", mine, ["f"])
    assert (c.runtime, c.subject, c.contents, c.attachment, c.custom_template) == \
        (rt, "S", mine, ["f"], None)
    assert c.contents is mine and c.get_attachment() == ["f"]
    assert a.subject == em.DEFAULT_SUBJECT and a.attachment is None
    assert str(inspect.signature(em.TextEmailReport)).startswith("(runtime, subject=")


def test_run_report_subject():
    rt = make_runtime()
    rt.job.results = counter(passed=2, failed=1)
    assert rt.mail_report.format_subject() == (
        "Vornik Report - job: nightly by: tester, total: 3 (P:2, PX:0, F:1 ...)")


@pytest.mark.parametrize("subject, outcome", [
    ("plain {} braces", "plain {} braces"),
    ("job {runtime.job.name} {0}", "job {runtime.job.name} {0}"),
    ("who {other}", KeyError),
    ("bad {runtime.job.name", ValueError),
    ("{runtime.nothing}", AttributeError),
])
def test_run_report_subject_failures(subject, outcome):
    report = em.TextEmailReport(make_runtime(), subject)
    if isinstance(outcome, str):
        assert report.format_subject() == outcome
    else:
        with pytest.raises(outcome):
            report.format_subject()


def test_run_report_body():
    rt = make_runtime()
    rt.job.results = counter(passed=2, failed=1)  # 66.666... %
    text = rt.mail_report.format_content()
    head, body = text.split("\n", 1)[0], text[len(banner("Jobrig Report")) + 1:]
    assert text.startswith(banner("Jobrig Report") + "\n")
    lines = body.split("\n")
    assert len(lines) == 42 and not text.endswith("\n")
    assert lines[0] == "Vornik Instance   : /opt/vornik"
    assert lines[1] == "Python Version   : CPython-3.11.2 (64bit)"
    assert lines[5] == "Host OS Version  : Debian 12 (x86_64)"
    assert lines[9] == "    Result       : FAILED"
    assert lines[13] == "    Archive      : /runs/archive/nightly.zip"
    assert lines[15] == "Total Tasks    : 3 (1 failed to run)"
    assert lines[18] == "    Passed     : 2" and lines[26] == "    TOTAL      : 3"
    assert lines[28] == "Success Rate   : 66.67 %"
    assert lines[37] == "    Errored    : 1"
    assert lines[41] == "Section Success Rate   : 83.33 %"
    assert head.startswith("+")


def test_sections_and_their_fallbacks():
    rt = make_runtime()
    report = em.TextEmailReport(rt, contents=OrderableDict(A="job {runtime.job.name}", B="two"))
    assert report.format_content() == (banner("A") + "\njob nightly\n\n" + banner("B") + "\ntwo")
    assert str(report) == report.format_content()
    tb = 'Traceback:\n  File "x.py", line 1, in <module>\n    d = {"k": 1\nSyntaxError: {'
    report.contents.insert("!!! Exception Occurred !!!", tb, 0)
    report.contents.insert("Pos", "needs {0}", 0)
    report.contents.insert("Key", "needs {name}", 0)
    out = report.format_content()
    assert out.startswith(banner("Key") + "\nneeds {name}\n\n" + banner("Pos") + "\nneeds {0}\n\n"
                          + banner("!!! Exception Occurred !!!") + "\n" + tb + "\n\n")
    report.contents["Broken"] = "{runtime.nothing}"
    with pytest.raises(AttributeError):
        report.format_content()
    assert em.TextEmailReport(rt, contents=OrderableDict(X="x")).format_content() == banner("X") + "\nx"
    empty = em.TextEmailReport(rt)
    empty.contents.clear()
    assert empty.format_content() == ""


def test_save_replaces_the_file(tmp_path):
    rt = make_runtime()
    report = em.TextEmailReport(rt, contents=OrderableDict(A="a"))
    target = tmp_path / "report.txt"
    target.write_text("old and much longer content\n")
    assert report.save(str(target)) is None
    assert target.read_text() == str(report)
    report.contents["B"] = "{runtime.nothing}"
    with pytest.raises(AttributeError):
        report.save(str(target))
    assert target.read_text() == banner("A") + "\na"  # a report that cannot be made keeps the file


# --- the crash report ------------------------------------------------------------------------

def test_crash_report():
    rt = make_runtime()
    outside = em.ExceptionEmailReport(rt)
    assert outside.contents == (None, None, None) and outside.subject == em.ERROR_SUBJECT
    try:
        raise ValueError("bad {brace")
    except ValueError:
        report = em.ExceptionEmailReport(rt, attachment="a.txt")
    kind, value, tb = report.contents
    assert kind is ValueError and str(value) == "bad {brace" and tb is not None
    assert report.custom_template is None and report.get_attachment() == "a.txt"
    assert report.format_subject() == (
        "Vornik Report - job: nightly by: tester, !!! an exception occurred !!!")
    body = report.format_content()
    assert body.startswith("!!! an unhandled exception has interrupted execution !!!\n\n")
    assert "\nUser             : tester\n" in body
    assert body.endswith("ValueError: bad {brace\n\n") and "Traceback (most recent call last)" in body
    assert str(report) == body


@pytest.mark.parametrize("subject", [em.ERROR_SUBJECT, "{}", "{runtime.nothing[x]}", "{"])
def test_crash_subject_never_fails(subject):
    rt = make_runtime(job=False)
    assert em.ExceptionEmailReport(rt, subject, (None, None, None)).format_subject() == \
        "Vornik Report - !!! an exception occurred !!!"


def test_crash_body_needs_the_environment():
    with pytest.raises(AttributeError):
        em.ExceptionEmailReport(SimpleNamespace(), contents=(None, None, None)).format_content()


# --- the abstract base -----------------------------------------------------------------------

def test_abstract_report():
    with pytest.raises(TypeError):
        em.AbstractEmailReport()
    assert type(em.AbstractEmailReport).__name__ == "ABCMeta"
    assert em.AbstractEmailReport.__bases__ == (object,)

    class OnlySubject(em.AbstractEmailReport):
        def format_subject(self):
            return "s"

    with pytest.raises(TypeError):
        OnlySubject()

    class Mine(OnlySubject):
        runtime = None
        contents = None
        custom_template = None

        def format_content(self):
            return "body"

        def get_attachment(self):
            return None

    mine = Mine()
    assert str(mine) == "body"
    msg = mine.create_email("me", "you", False)
    assert (msg.subject, msg.body, msg.default_domain) == ("s", "body", None)


# --- the message -----------------------------------------------------------------------------

def test_create_email_without_html():
    rt = make_runtime()
    rt.mail_report.custom_template = "/nowhere/at/all.html"  # not read without mailhtml
    msg = rt.mail_report.create_email("me", ["a", "b"], None, "lab.example")
    assert (msg.from_email, msg.to_email, msg.html_email, msg.html_body, msg.default_domain) == \
        ("me", ["a", "b"], None, "", "lab.example")
    assert msg.subject == rt.mail_report.format_subject()
    assert msg.body == rt.mail_report.format_content() and msg.attachments is None


def templates_dir():
    return os.path.join(os.path.dirname(em.__file__), "templates")


def marker_end(html):
    return html.index("^") + 4


@pytest.mark.parametrize("mailhtml, extra, fragments_read", [
    (False, False, False),
    (True, False, True),   # read even when no custom section follows
    (True, True, True),
])
def test_fragment_files_read_for_every_html_body(monkeypatch, mailhtml, extra, fragments_read):
    import builtins
    opened = []
    real_open = builtins.open

    def recording_open(path, *args, **kwargs):
        opened.append(os.path.basename(os.fspath(path)))
        return real_open(path, *args, **kwargs)

    rt = make_runtime()
    if extra:
        rt.mail_report.contents["A"] = "a"
    monkeypatch.setattr(builtins, "open", recording_open)
    rt.mail_report.create_email("me", "you", mailhtml)
    monkeypatch.undo()
    fragments = {"custom_section.html", "custom_topology.html"}
    assert (fragments <= set(opened)) is fragments_read
    if not mailhtml:
        assert opened == []


def test_html_body_and_custom_sections():
    rt = make_runtime()
    report = rt.mail_report
    plain = report.create_email("me", "you", True).html_body
    assert "nightly" in plain and "<!--^-->" in plain
    assert report.create_email("me", "you", True).html_email is True

    report.contents["A"] = "first {runtime.job.name}"
    report.contents["topology"] = "lower case"
    report.contents["Topology"] = "drawing"
    report.contents.insert("!!! Exception Occurred !!!", 'File "j.py", line 2, in <module>', 0)
    msg = report.create_email("me", "you", True)
    html = msg.html_body
    at = marker_end(plain)
    assert html[:at] == plain[:at] and html[at:].endswith(plain[at:])
    section = open(os.path.join(templates_dir(), "custom_section.html")).read()
    topology = open(os.path.join(templates_dir(), "custom_topology.html")).read()
    inserted = html[at:len(html) - len(plain) + at]
    assert inserted == (
        topology.format(section_title="Topology", custom="drawing")
        + section.format(section_title="topology", custom="lower case")
        + section.format(section_title="A", custom="first {runtime.job.name}")
        + section.format(section_title="!!! Exception Occurred !!!",
                         custom="File &quot;j.py&quot;, line 2, in &lt;module&gt;"))
    assert "first nightly" in msg.body  # the text body shows it filled


def test_a_caret_in_the_runs_values_does_not_move_the_sections():
    rt = make_runtime()
    rt.env.argv["all"] = "vornik run job x.py -uids '^test_'"
    rt.job.name = "night^ly"
    rt.mail_report.contents["Notes"] = "n"
    html = rt.mail_report.create_email("me", "you", True).html_body
    section = open(os.path.join(templates_dir(), "custom_section.html")).read()
    assert "<!--^-->" + section.format(section_title="Notes", custom="n") in html
    assert "-uids &#39;^test_&#39;</td>" in html and "night^ly</td>" in html


def test_crash_report_html_has_no_custom_sections():
    rt = make_runtime()
    try:
        raise RuntimeError("boom")
    except RuntimeError:
        report = em.ExceptionEmailReport(rt)
    html = report.create_email("me", "you", True).html_body
    plain = em.TextEmailReport(rt).create_email("me", "you", True).html_body
    assert html == plain


def test_custom_template(tmp_path, caplog):
    mine = tmp_path / "mine.html"
    mine.write_text('{# extends #}{% extends "email_template.html" %}'
                    '{% block header %}<h1>Custom {{ runtime.job.name }}</h1>{% endblock %}')
    rt = make_runtime()
    rt.mail_report.custom_template = str(mine)
    assert "<h1>Custom nightly</h1>" in rt.mail_report.create_email("me", "you", True).html_body

    # The template's own directory comes first: a file there shadows the package one.
    (tmp_path / "email_template.html").write_text("own base ^^^^ {{ runtime.env.user }}")
    assert "<h1>" not in rt.mail_report.create_email("me", "you", True).html_body

    lone = tmp_path / "lone.html"
    lone.write_text("<p>no base {{ runtime.job.name }}</p>")
    rt.mail_report.custom_template = str(lone)
    with caplog.at_level(logging.WARNING, logger=LOGGER):
        html = rt.mail_report.create_email("me", "you", True).html_body
    assert html == "own base ^^^^ tester"
    assert "Did not find an extend tag in customtemplate." in caplog.text


def test_insertion_point_counts_characters(tmp_path):
    # Four characters after the "^", whatever their encoded length.
    mine = tmp_path / "mine.html"
    mine.write_text("{# extends #}<p>\u00e9^\u00e9\u00e9\u00e9|tail</p>", encoding="utf-8")
    rt = make_runtime()
    rt.mail_report.custom_template = str(mine)
    rt.mail_report.contents["X"] = "x"
    section = open(os.path.join(templates_dir(), "custom_section.html")).read()
    assert rt.mail_report.create_email("me", "you", True).html_body == (
        "<p>\u00e9^\u00e9\u00e9\u00e9" + section.format(section_title="X", custom="x") + "|tail</p>")


def test_html_without_marker_fails(tmp_path):
    (tmp_path / "email_template.html").write_text("no marker")
    mine = tmp_path / "mine.html"
    mine.write_text('{% extends "email_template.html" %}')
    rt = make_runtime()
    rt.mail_report.custom_template = str(mine)
    assert rt.mail_report.create_email("me", "you", True).html_body == "no marker"
    rt.mail_report.contents["Extra"] = "x"
    with pytest.raises(ValueError):
        rt.mail_report.create_email("me", "you", True)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# --- the mail sender -------------------------------------------------------------------------

def test_mailbot_class_and_options():
    assert type(em.MailBot) is MetaClassFactory and issubclass(em.MailBot, Component)
    for legacy, words in ((True, ["-no_mail", "-mailto", "-mail_subject", "-mail_html"]),
                          (False, ["--no-mail", "--mail-to", "--mail-subject", "--mail-html"])):
        parser = argparse.ArgumentParser(prog="p")
        assert em.MailBot.configure_parser(parser, legacy) is parser
        [group] = [g for g in parser._action_groups if g.title == "Mailing"]
        assert [a.option_strings for a in group._group_actions] == [[w] for w in words]
        assert [a.dest for a in group._group_actions] == ["nomail", "to_addrs", "subject", "mailhtml"]
        ns = parser.parse_args([])
        assert (ns.nomail, ns.to_addrs, ns.subject, ns.mailhtml) == (False, None, None, False)
        ns = parser.parse_args([words[0], words[1], "a@x, b@y", words[2], "S", words[3]])
        assert (ns.nomail, ns.to_addrs, ns.subject, ns.mailhtml) == (True, "a@x, b@y", "S", True)
        usage = parser.format_help()
        assert "disable report email notifications" in usage and "TO_ADDRS" not in usage
    parser = argparse.ArgumentParser(prog="p")
    em.MailBot.configure_parser(parser)
    assert parser.parse_args(["-mailto", "x"]).to_addrs == "x"


@pytest.mark.parametrize("given, args, config, want", [
    ({}, {}, None, (None, "tester", "tester")),
    ({}, {"subject": ""}, "from config", ("from config", "tester", "tester")),
    ({}, {"subject": "option", "to_addrs": "a@x"}, "from config", ("option", "tester", "a@x")),
    ({"subject": "arg", "from_addrs": "me", "to_addrs": ["b"]}, {"subject": "option"}, "cfg",
     ("arg", "me", ["b"])),
    ({"to_addrs": []}, {}, None, (None, "tester", "tester")),
])
def test_mailbot_settings(given, args, config, want):
    if config is not None:
        configuration.set("email.subject", config)
    bot = em.MailBot(make_runtime(**args), **given)
    assert (bot.subject, bot.from_addrs, bot.to_addrs) == want
    assert bot.caught_exception is False and bot.default_domain is None
    assert bot.nomail is False and bot.mailhtml is False


def test_mailbot_asks_the_configuration_only_when_needed(monkeypatch):
    asked = []

    class Config:
        def get(self, *args):
            asked.append(args)

    monkeypatch.setattr(em, "configuration", Config())
    em.MailBot(make_runtime(subject="given"))
    assert asked == []
    bot = em.MailBot(make_runtime())
    assert asked == [("email.subject",)] and bot.subject is None


def test_mailbot_flags_and_shared_default_smtp():
    a = em.MailBot(make_runtime(nomail=True, mailhtml=True))
    b = em.MailBot(make_runtime(), nomail=True, smtp={"host": "h"}, default_domain="d")
    c = em.MailBot(make_runtime())
    assert (a.nomail, a.mailhtml, b.nomail, b.smtp, b.default_domain) == (True, True, True, {"host": "h"}, "d")
    assert a.smtp == {} and a.smtp is c.smtp
    assert a.__enter__() is a


def test_mailto():
    bot = em.MailBot(make_runtime())
    have = ["x@y", "tester"]
    bot.mailto = have
    assert bot.mailto is have and have == ["x@y", "tester"]
    lacking = ["x@y"]
    bot.mailto = lacking
    assert bot.to_addrs is lacking and lacking == ["x@y", "tester"]


def test_normal_end_mails_the_run_report(smtp, caplog):
    rt = make_runtime(to_addrs="a@lab.example, b@lab.example")
    rt.mail_report.contents.insert("!!! Exception in Task - t1 !!!", "it broke", 0)
    bot = em.MailBot(rt, from_addrs="me@lab.example")
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        with bot:
            pass
    [got] = smtp.messages
    assert got.rcpt_tos == ["a@lab.example", "b@lab.example"]
    assert got.subject == "Vornik Report - job: nightly by: tester, total: 3 (P:2, PX:0, F:1 ...)"
    body = got.message.get_content()
    assert body.index("!!! Exception in Task - t1 !!!") < body.index("it broke") < \
        body.index("Vornik Instance   : /opt/vornik")
    records = [(r.levelname, r.getMessage()) for r in caplog.records if r.name == LOGGER]
    assert records[0][0] == "INFO" and "Subject: Vornik Report - job: nightly" in records[0][1]
    assert records[1:] == [("INFO", "Sending report email...")]
    assert bot.caught_exception is False


def test_subject_option_replaces_the_run_reports_subject(smtp):
    rt = make_runtime(subject="Run {runtime.job.name}")
    with em.MailBot(rt):
        pass
    assert rt.mail_report.subject == "Run {runtime.job.name}"
    assert smtp.messages[0].subject == "Run nightly"


def test_html_mail(smtp):
    rt = make_runtime(mailhtml=True)
    with em.MailBot(rt):
        pass
    html = smtp.messages[0].message.get_body(("html",)).get_content()
    assert "nightly" in html and "<!--^-->" in html


def test_escaping_error_gets_the_crash_report(smtp, caplog):
    rt = make_runtime(subject="Crashed {runtime.job.name}")
    report_subject = rt.mail_report.subject
    bot = em.MailBot(rt)
    with caplog.at_level(logging.INFO, logger=LOGGER):
        with bot:
            raise RuntimeError("escaped the run")
    assert bot.caught_exception is True
    [got] = smtp.messages
    assert got.subject == "Crashed nightly"
    body = got.message.get_content()
    assert body.startswith("!!! an unhandled exception has interrupted execution !!!")
    assert "RuntimeError: escaped the run" in body and "Jobrig Report" not in body
    assert rt.mail_report.subject == report_subject  # the run report is left alone
    levels = [(r.levelname, r.getMessage().split("\n")[0]) for r in caplog.records if r.name == LOGGER]
    assert levels == [("ERROR", "From: tester"), ("INFO", "Sending report email...")]


def test_crash_report_default_subject(smtp):
    bot = em.MailBot(make_runtime())
    assert bot.__exit__(KeyError, KeyError("k"), None) is True
    assert smtp.messages[0].subject == \
        "Vornik Report - job: nightly by: tester, !!! an exception occurred !!!"


@pytest.mark.parametrize("crash", [False, True])
def test_no_mail_builds_and_logs_but_sends_nothing(smtp, caplog, crash):
    rt = make_runtime(nomail=True)
    bot = em.MailBot(rt)
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        with bot:
            if crash:
                raise ValueError("quiet")
    assert smtp.messages == [] and bot.caught_exception is crash
    records = [r for r in caplog.records if r.name == LOGGER]
    assert len(records) == 1 and records[0].levelname == ("ERROR" if crash else "INFO")
    assert "Sending report email..." not in caplog.text


def test_undecodable_bytes_in_the_run_still_give_a_report(caplog):
    # A command line or a traceback path with bytes that are not UTF-8 reaches Python as
    # surrogate escapes; the report and its log show them like any other character.
    rt = make_runtime(nomail=True)
    rt.env.argv["all"] = "vornik run job caf\udce9.py"
    rt.mail_report.contents.insert("!!! Exception Occurred !!!", 'File "/jobs/caf\udce9.py" {', 0)
    text = rt.mail_report.format_content()
    assert 'File "/jobs/caf\udce9.py" {' in text
    assert "\nCLI Arguments    : vornik run job caf\udce9.py\n" in text
    with caplog.at_level(logging.INFO, logger=LOGGER):
        assert em.MailBot(rt).__exit__(None, None, None) is True
    [logged] = [r.getMessage() for r in caplog.records if r.name == LOGGER]
    assert logged.endswith(text)


@pytest.mark.parametrize("kind", [KeyboardInterrupt, SystemExit, GeneratorExit])
def test_interrupts_pass_through_without_mail(smtp, caplog, kind):
    bot = em.MailBot(make_runtime())
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        with pytest.raises(kind):
            with bot:
                raise kind()
    assert bot.__exit__(kind, kind(), None) is False
    assert smtp.messages == [] and bot.caught_exception is False and caplog.records == []


@pytest.mark.parametrize("smtp_setting", [{}, {"port": "not a port"}, {"user": "x"}, ["host"]])
def test_a_failed_send_is_logged_and_absorbed(caplog, smtp_setting):
    configuration.set("email.smtp", {"host": "127.0.0.1", "port": free_port()})  # nobody there
    rt = make_runtime()
    bot = em.MailBot(rt, smtp=smtp_setting)
    with caplog.at_level(logging.DEBUG, logger=LOGGER):
        assert bot.__exit__(None, None, None) is True
    records = [(r.levelname, r.getMessage()) for r in caplog.records if r.name == LOGGER]
    assert records[1:] == [
        ("INFO", "Sending report email..."),
        ("INFO", "Missing SMTP server configuration, or failed to reach/authenticate/send mail. "
                 "Result notification email failed to send."),
        ("DEBUG", "SMTP Failure Cause:")]
    assert caplog.records[-1].exc_info is not None


def test_smtp_settings_reach_the_message(smtp):
    configuration.set("email.smtp.port", free_port())
    bot = em.MailBot(make_runtime(), smtp={"host": smtp.host, "port": smtp.port})
    assert bot.__exit__(None, None, None) is True
    assert len(smtp.messages) == 1


def test_a_broken_report_is_not_swallowed(smtp):
    rt = make_runtime()
    rt.mail_report.contents["Broken"] = "{runtime.nothing}"
    with pytest.raises(AttributeError):
        em.MailBot(rt).__exit__(None, None, None)
    assert smtp.messages == []


def test_secrets_quoted_by_a_section_or_a_traceback_are_masked():
    rt = make_runtime(nomail=True)
    quoted = "Namespace(liveview_callback_token='tok-9') from https://ci:pw-8@files.example/c.yaml"
    rt.mail_report.contents.insert("!!! Exception Occurred !!!", "Traceback: " + quoted, 0)
    text = rt.mail_report.format_content()
    assert "liveview_callback_token='*********'" in text and "https://*********@files" in text
    try:
        raise RuntimeError(quoted)
    except RuntimeError:
        crash = em.ExceptionEmailReport(rt)
    body = crash.format_content()
    assert "RuntimeError: Namespace(liveview_callback_token='*********')" in body
    for shown in (text, body):
        assert "tok-9" not in shown and "pw-8" not in shown
