"""Settings shared by every test."""
import signal

# A shell that starts the tests in the background hands them SIGINT ignored, and the interpreter
# then raises no KeyboardInterrupt, in this process or in the runs it starts. The Ctrl+C tests
# need the interpreter's own handler, so put it back (a started program gets the default).
if signal.getsignal(signal.SIGINT) is signal.SIG_IGN:
    signal.signal(signal.SIGINT, signal.default_int_handler)
