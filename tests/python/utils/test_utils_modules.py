"""General utilities: parser, signals, dicts, yaml, time, importer."""
import datetime
import os
import signal
import subprocess
import sys

import pytest
import yaml as pyyaml

from vornik.utils import dicts, parser, sig_handlers, utils
from vornik.utils import yaml as vyaml
from vornik.utils.import_utils.flex import FlexImporter


def test_parser_never_abbreviates_and_suppresses():
    p = parser.Parser()
    p.add_argument("-testxml", action="store_true")
    p.add_argument("-testxml_dir", dest="testxml_directory")
    p.add_argument("-hidden", default=parser.SUPPRESS, help=parser.SUPPRESS)
    ns = p.parse_args(["-testxml"])
    assert ns.testxml and not hasattr(ns, "hidden")
    with pytest.raises(SystemExit):
        p.parse_args(["-testx"])
    assert "-hidden" not in p.format_help()


def test_restore_sigint_handler():
    code = ("import signal, os\nfrom vornik.utils.sig_handlers import restore_sigint_handler\n"
            "signal.signal(signal.SIGINT, signal.SIG_IGN)\nrestore_sigint_handler()\n"
            "try:\n    os.kill(os.getpid(), signal.SIGINT)\n    import time; time.sleep(5)\n"
            "except KeyboardInterrupt:\n    print('interrupted')\n")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=30)
    assert out.stdout.strip() == "interrupted"
    assert callable(sig_handlers.restore_sigint_handler)


def test_drop_run_handlers_gives_termination_and_hangup_their_default_action():
    code = ("import os, signal, sys, time\nfrom vornik.utils import sig_handlers\n"
            "sig_handlers.install_run_handlers()\nsig_handlers.drop_run_handlers()\n"
            "assert signal.getsignal(signal.SIGINT) is not signal.SIG_DFL\n"
            "os.kill(os.getpid(), getattr(signal, sys.argv[1]))\ntime.sleep(5)\n")
    for name in ("SIGTERM", "SIGHUP"):
        out = subprocess.run([sys.executable, "-c", code, name], capture_output=True, text=True,
                             timeout=30)
        assert out.returncode == -getattr(signal, name), out.stderr


def test_dicts(tmp_path):
    a = {"x": {"y": 1, "z": 2}, "k": 1}
    assert dicts.recursive_update(a, {"x": {"y": 5}, "n": 3}) is a
    assert a == {"x": {"y": 5, "z": 2}, "k": 1, "n": 3}

    class M(dict):
        pass
    c = dicts.recursive_cast(M(a=M(b=1), l=[M(c=2)]), dict)
    assert type(c) is dict and type(c["a"]) is dict and type(c["l"][0]) is dict
    assert dicts.load_dict_from_kv_string("a=1, b.c=x") == {"a": "1", "b": {"c": "x"}}
    with pytest.raises(ValueError, match="key=value"):
        dicts.load_dict_from_kv_string("novalue")
    with pytest.raises(ValueError, match="empty separator"):
        dicts.load_dict_from_kv_string("a=1", "")
    f = tmp_path / "d.yaml"
    f.write_text("a: 1\n")
    assert dicts.load_dict_from_yaml(str(f)) == {"a": 1}
    assert dicts.load_dict_from_yaml(loadable=str(f)) == {"a": 1}


def test_yaml_loader_is_safe():
    assert pyyaml.load("a: [1, 2]", Loader=vyaml.Loader) == {"a": [1, 2]}
    with pytest.raises(pyyaml.YAMLError):
        pyyaml.load("!!python/object/apply:os.system ['true']", Loader=vyaml.Loader)


def test_yaml_loader_merges_files(tmp_path):
    a, b, empty = tmp_path / "a.yaml", tmp_path / "b.yaml", tmp_path / "e.yaml"
    a.write_text("devices: {R1: {images: [a]}, R2: {x: 1}}\ncleaners: {C: {}}\n")
    b.write_text("devices: {R1: {images: [b]}}\n")
    empty.write_text("")
    assert vyaml.Loader().load(str(a), str(empty), str(b)) == {
        "devices": {"R1": {"images": ["b"]}, "R2": {"x": 1}}, "cleaners": {"C": {}}}
    assert vyaml.Loader().load() == {}
    bad = tmp_path / "list.yaml"
    bad.write_text("- 1\n")
    with pytest.raises(ValueError, match="list.yaml must hold a mapping, not list"):
        vyaml.Loader().load(str(bad))
    unsafe = tmp_path / "unsafe.yaml"
    unsafe.write_text("!!python/object/apply:os.system ['true']\n")
    with pytest.raises(pyyaml.YAMLError):
        vyaml.Loader().load(str(unsafe))


def test_yaml_loader_reads_web_addresses(tmp_path):
    import functools
    import http.server
    import threading

    (tmp_path / "web.yaml").write_text("devices: {R1: {images: [w]}}\n")
    local = tmp_path / "local.yaml"
    local.write_text("devices: {R2: {}}\n")
    class Quiet(http.server.SimpleHTTPRequestHandler):
        def log_message(self, *args):
            pass

    handler = functools.partial(Quiet, directory=str(tmp_path))
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        url = "http://127.0.0.1:%d/web.yaml" % server.server_address[1]
        assert vyaml.Loader().load(url, str(local)) == {"devices": {"R1": {"images": ["w"]},
                                                                    "R2": {}}}
    finally:
        server.shutdown()
        server.server_close()


def test_get_time():
    assert isinstance(utils.get_time(), datetime.datetime)
    pk = utils.get_pip_pkgs()
    assert all({"name", "version", "path"} <= set(p) for p in pk)


def test_flex_importer(tmp_path):
    f = tmp_path / "my-job.py"
    f.write_text("VALUE = 7\n")
    mod = FlexImporter("vornik.jobrig.jobs.").load(str(f))
    assert mod.VALUE == 7 and mod.__name__ == "vornik.jobrig.jobs.my_job"
    assert sys.modules[mod.__name__] is mod
    bad = tmp_path / "bad.py"
    bad.write_text("raise ValueError('top level')\n")
    with pytest.raises(ValueError, match="top level"):
        FlexImporter("p.").load(str(bad))
    assert "p.bad" not in sys.modules
    with pytest.raises(FileNotFoundError):
        FlexImporter("p.").load(str(tmp_path / "none.py"))
