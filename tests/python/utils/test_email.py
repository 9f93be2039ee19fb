"""The e-mail message: its log text and sending it to a real SMTP server on loopback."""
import copy
import smtplib
import socket

import pytest

from vornik.configuration import configuration
from vornik.utils.email import EmailMsg


@pytest.fixture
def smtp_settings(smtp_server):
    saved = copy.deepcopy(configuration.get("email"))
    configuration.set("email.smtp", {"host": smtp_server.host, "port": smtp_server.port})
    yield smtp_server
    if saved is None:
        configuration.pop("email", None)
    else:
        configuration["email"] = saved


def test_content_is_headers_then_body():
    msg = EmailMsg(from_email="me", to_email="a@x.org, b@x.org", subject="S", body="line 1\nline 2")
    assert msg.get_content() == "From: me\nTo: a@x.org, b@x.org\nSubject: S\n\nline 1\nline 2"
    assert EmailMsg(from_email="me", to_email="a", subject=None, body=None).get_content() == \
        "From: me\nTo: a\nSubject: \n\n"


@pytest.mark.parametrize("to, domain, want", [
    ("a@x.org", None, ["a@x.org"]),
    ("a@x.org, b@y.org;c@z.org  d@w.org", None, ["a@x.org", "b@y.org", "c@z.org", "d@w.org"]),
    (["a@x.org", "b"], "lab.example", ["a@x.org", "b@lab.example"]),
    ("tester", "@lab.example", ["tester@lab.example"]),
])
def test_recipients_reach_the_server(smtp_settings, to, domain, want):
    EmailMsg(from_email="me@x.org", to_email=to, subject="hello", body="text body",
             default_domain=domain).send()
    [got] = smtp_settings.messages
    assert got.mail_from == "me@x.org" and got.rcpt_tos == want
    assert got.subject == "hello" and got.message["To"] == ", ".join(want)
    assert got.message.get_content().rstrip("\n") == "text body"
    assert got.message["Message-ID"] and got.message["Date"]


def test_html_body_and_attachment(smtp_settings, tmp_path):
    log = tmp_path / "run.log"
    log.write_text("log text\n")
    msg = EmailMsg(from_email="me@x.org", to_email="a@x.org", subject="s", body="plain",
                   html_email=True, html_body="<p>rich</p>", attachments=[str(log)])
    assert "Attachments: %s" % log in msg.get_content()
    msg.send()
    message = smtp_settings.messages[0].message
    assert message.get_body(("plain",)).get_content().strip() == "plain"
    assert message.get_body(("html",)).get_content().strip() == "<p>rich</p>"
    [part] = list(message.iter_attachments())
    assert part.get_filename() == "run.log" and part.get_content() == b"log text\n"  # no known type: bytes


def test_html_body_left_out_unless_asked(smtp_settings):
    EmailMsg(from_email="me@x.org", to_email="a@x.org", html_email=False,
             html_body="<p>rich</p>").send()
    assert smtp_settings.messages[0].message.get_body(("html",)) is None


def test_named_settings_win_over_the_configuration(smtp_server):
    configuration.set("email.smtp.port", 1)  # nothing listens there
    try:
        EmailMsg(from_email="me@x.org", to_email="a@x.org").send(
            host=smtp_server.host, port=smtp_server.port, timeout=30)
    finally:
        configuration.pop("email", None)
    assert len(smtp_server.messages) == 1


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@pytest.mark.parametrize("kwargs, settings, error", [
    ({"to_email": "a@x.org"}, {"host": "127.0.0.1", "port": None}, OSError),  # nobody listens
    ({"to_email": ""}, {}, ValueError),
    ({"to_email": "a@x.org", "subject": "two\nlines"}, {}, ValueError),
    ({"to_email": "a@x.org"}, {"user": "x"}, TypeError),
])
def test_a_mail_that_cannot_go_raises_an_ordinary_error(kwargs, settings, error):
    if "port" in settings:
        settings = dict(settings, port=free_port())
    with pytest.raises(error):
        EmailMsg(from_email="me@x.org", **kwargs).send(**settings)


def test_refused_recipients_are_logged_and_the_others_served(smtp_settings, caplog):
    smtp_settings.refuse.add("gone@x.org")
    refused = EmailMsg(from_email="me@x.org", to_email="a@x.org, gone@x.org").send()
    assert list(refused) == ["gone@x.org"]
    assert smtp_settings.messages[0].rcpt_tos == ["a@x.org"]
    assert "refused these recipients: gone@x.org" in caplog.text
    smtp_settings.refuse.add("a@x.org")
    with pytest.raises(smtplib.SMTPRecipientsRefused):  # nobody left to take it
        EmailMsg(from_email="me@x.org", to_email="a@x.org, gone@x.org").send()
