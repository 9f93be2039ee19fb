"""Shared helpers: a recording report client and script files."""
import textwrap

import pytest


class RecordingClient:
    """Stands in for the report client: keeps every record and nests them as the server does."""

    def __init__(self):
        self.calls = []

    def __getattr__(self, op):
        def send(**kw):
            self.calls.append((op, kw))
        return send

    def tree(self):
        """[task dict with 'sections'], sections with 'sections', start and stop keys merged."""
        tasks, stack = [], []
        for op, kw in self.calls:
            kind, _, what = op.partition("_")
            if kind == "start":
                node = dict(kw, sections=[], _what=what)
                (stack[-1]["sections"] if stack else tasks).append(node)
                stack.append(node)
            elif kind == "stop":
                node = stack.pop()
                assert node["_what"] == what and node["id"] == kw["id"], (node, kw)
                logs = dict(node.get("logs", {}), **kw.get("logs", {}))
                node.update(kw)
                if logs:
                    node["logs"] = logs
        assert not stack, "records left open: %r" % stack
        return tasks


@pytest.fixture
def script(tmp_path):
    def write(body, name="script.py"):
        path = tmp_path / name
        path.write_text(textwrap.dedent(body))
        return path
    return write


@pytest.fixture
def client():
    return RecordingClient()
