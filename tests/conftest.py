"""Settings shared by every test."""
import signal

# A shell that starts the tests in the background hands them SIGINT ignored, and the interpreter
# then raises no KeyboardInterrupt, in this process or in the runs it starts. The Ctrl+C tests
# need the interpreter's own handler, so put it back (a started program gets the default).
if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)


# --- a real SMTP server on loopback ----------------------------------------------------------

import email  # noqa: E402
import email.policy  # noqa: E402
from types import SimpleNamespace  # noqa: E402

import pytest  # noqa: E402


@pytest.fixture
def smtp_server():
    """An aiosmtpd server on 127.0.0.1 at a port the kernel picked; `messages` holds what it
    received, each with `mail_from`, `rcpt_tos`, the parsed `message` and its `subject`;
    addresses put in `refuse` are refused as recipients."""
    from aiosmtpd.controller import Controller

    received = []
    refuse = set()

    class Sink:
        async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
            if address in refuse:
                return "550 no such user here"
            envelope.rcpt_tos.append(address)
            return "250 OK"

        async def handle_DATA(self, server, session, envelope):
            message = email.message_from_bytes(envelope.content.replace(b"\r\n", b"\n"),
                                               policy=email.policy.default)
            # A long subject may be folded right after "Subject:"; mail readers drop the blank.
            received.append(SimpleNamespace(
                mail_from=envelope.mail_from, rcpt_tos=list(envelope.rcpt_tos), message=message,
                subject=str(message["Subject"]).strip()))
            return "250 OK"

    class AnyPortController(Controller):
        # Bound to port 0: learn the port before the controller's own first connection.
        def _trigger_server(self):
            self.port = self.server.sockets[0].getsockname()[1]
            super()._trigger_server()

    controller = AnyPortController(Sink(), hostname="127.0.0.1", port=0, ready_timeout=60)
    controller.start()
    try:
        yield SimpleNamespace(host="127.0.0.1", port=controller.port, messages=received,
                              refuse=refuse)
    finally:
        controller.stop()
