"""The manifest runner: the generated bash script run as a child, or the saved job description.

The job command here is the interpreter itself, so the "job file" is a small script that
records what the child run received (arguments, working directory, environment) and exits with
the status it is told to.
"""
import json
import logging
import os
import signal
import sys
import tempfile

import pytest

from vornik.jobrig.manifest import sandrun, system
from vornik.jobrig.manifest.sandrun import SCRIPT_DEFAULTS, main

LOGGER = "vornik.jobrig.manifest.sandrun"
PY = sys.executable

RECORDER = '''
import json, os, signal, sys
with open("seen.json", "w") as f:
    json.dump({"argv": sys.argv, "cwd": os.getcwd(), "env": dict(os.environ)}, f)
if os.environ.get("KILL_PARENT"):
    os.kill(os.getppid(), signal.SIGKILL)
sys.exit(int(os.environ.get("JOB_EXIT", "0")))
'''


class Jobs:
    """A job directory with a recording job file and its manifest file's path."""

    def __init__(self, root, stem="nightly"):
        self.dir = root / "jobs"
        self.dir.mkdir(parents=True, exist_ok=True)
        self.stem = stem
        (self.dir / (stem + ".py")).write_text(RECORDER)
        self.manifest_file = str(self.dir / (stem + ".tem"))

    def manifest(self, environment=None, source=None, **more):
        entry = {"environment": dict(environment or {})}
        if source is not None:
            entry["source"] = source
        return dict({"command": PY, "runtimes": {"system": entry}}, **more)

    def run(self, manifest, profile=None, cli=()):
        return main(profile or {}, manifest, self.manifest_file, list(cli))

    def seen(self, directory=None):
        path = (directory or self.dir) / "seen.json"
        return json.loads(path.read_text()) if path.exists() else None


@pytest.fixture
def jobs(tmp_path):
    return Jobs(tmp_path)


@pytest.fixture(autouse=True)
def default_option_form(monkeypatch):
    """The legacy option form, unless a test selects the current one."""
    from vornik.configuration import configuration
    monkeypatch.delenv("VORNIK_LEGACY_CLI", raising=False)
    monkeypatch.delitem(configuration, "cli", raising=False)
    return configuration


def messages(caplog):
    return [r.getMessage() for r in caplog.records if r.name == LOGGER]


def script_of(caplog):
    """The generated script, from the debug line that holds it, and its path."""
    msgs = messages(caplog)
    saved = [m for m in msgs if m.startswith("Saving job file ")]
    path = saved[0][len("Saving job file "):]
    return msgs[msgs.index(saved[0]) + 1], path


def test_script_mode_runs_the_job_and_logs_every_step(jobs, tmp_path, caplog):
    a, b = tmp_path / "a.sh", tmp_path / "b c.sh"
    a.write_text("export FROM_A=1\n")
    b.write_text("export FROM_B=$FROM_A$FROM_A\n")
    manifest = jobs.manifest({"ONE": 1, "TWO": "x y"}, [str(a), str(b)], type="nightly",
                             arguments={"k": "v"})
    with caplog.at_level(logging.DEBUG, LOGGER):
        assert jobs.run(manifest) == 0
    seen = jobs.seen()
    assert seen["argv"] == ["nightly.py", "-k", "v"] and seen["cwd"] == str(jobs.dir)
    assert {k: seen["env"][k] for k in ("ONE", "TWO", "FROM_A", "FROM_B")} == {
        "ONE": "1", "TWO": "x y", "FROM_A": "1", "FROM_B": "11"}
    assert "ONE" not in os.environ  # set in the script only

    script, path = script_of(caplog)
    assert script == ("#!/bin/bash\n\nset -e\n\nsource %s\nsource '%s'\n\n"
                      'export ONE="1"\nexport TWO="x y"\n\n%s nightly.py -k v\n\n' % (a, b, PY))
    assert os.path.basename(path) == "nightly.sh" and not os.path.exists(os.path.dirname(path))
    runtime = {"source": [str(a), str(b)], "environment": {"ONE": 1, "TWO": "x y"}}
    assert messages(caplog) == [
        "Script: nightly.py", "Path: %s" % jobs.dir, "Type: nightly", "Runtime: %s" % runtime,
        "Arguments: {'k': 'v'}", "CLI arguments: -k v", "Profile: {}",
        "Executing: %s nightly.py -k v" % PY, "Saving job file " + path, script,
        "Executing job " + path]


def test_empty_blocks_and_arguments_leave_empty_lines(jobs, caplog):
    with caplog.at_level(logging.DEBUG, LOGGER):
        assert jobs.run({"command": PY}) == 0
    assert script_of(caplog)[0] == "#!/bin/bash\n\nset -e\n\n\n\n\n\n%s nightly.py \n\n" % PY


@pytest.mark.parametrize("profile, entry", [
    ({}, "system"),
    ({"runtime": "lab"}, "lab"),
    ({"runtime": "nowhere"}, None),
])
def test_runtime_entry_by_profile(jobs, profile, entry):
    runtimes = {name: {"environment": {"WHICH": name}} for name in ("system", "lab")}
    assert jobs.run({"command": PY, "runtimes": runtimes}, profile) == 0
    assert jobs.seen()["env"].get("WHICH") == entry


def test_exit_status_of_the_child(jobs):
    assert jobs.run(jobs.manifest({"JOB_EXIT": "3"})) == 3
    assert jobs.run(jobs.manifest({"KILL_PARENT": "1"})) == -signal.SIGKILL


def test_set_e_stops_at_a_failing_source_line(jobs, tmp_path):
    assert jobs.run(jobs.manifest({}, [str(tmp_path / "missing.sh")])) == 1
    assert jobs.seen() is None


# Values that would run a command, or break the script, were they written into it unquoted.
HOSTILE = [
    "$(touch pwned)", "`touch pwned`", "'; touch pwned; '", '"; touch pwned; "',
    "line\nbreak; touch pwned", "x;touch pwned", "a && touch pwned", "| touch pwned",
    "${X:-$(touch pwned)}", "$((1+1)) $1 $$", "back\\slash\\", "* ? [a] ~", "!! #no comment",
    "it's", "", '"', "$", "${", "$ $", "ends in\\", "a\\\nb", "`", "\\$(touch pwned)",
]


@pytest.mark.parametrize("value", HOSTILE)
def test_outside_values_reach_the_child_unchanged(tmp_path, value):
    stem = "job " + value.replace("/", "_")
    jobs = Jobs(tmp_path, stem=stem)
    src_dir = jobs.dir / "src" / value
    src_dir.mkdir(parents=True, exist_ok=True)
    (src_dir / "env.sh").write_text("export SOURCED=yes\n")
    manifest = jobs.manifest({"V": value}, [str(src_dir / "env.sh")],
                             arguments=[{"manifest-opt": value}, value])
    status = jobs.run(manifest, {"arguments": {"profile-opt": value}},
                      ["--cli-opt", value, "--", value])
    assert status == 0
    seen = jobs.seen()
    assert seen["env"]["V"] == value and seen["env"]["SOURCED"] == "yes"
    expected = ["-manifest_opt", value, "-profile_opt", value, "-cli_opt", value, value, value]
    assert seen["argv"] == [stem + ".py"] + expected
    assert not list(tmp_path.rglob("pwned"))


def test_a_command_with_shell_syntax_is_words_not_a_second_command(jobs):
    assert jobs.run({"command": PY + "; touch pwned"}) == 127  # no program "python3;"
    assert not list(jobs.dir.rglob("pwned"))


@pytest.mark.parametrize("command, line", [
    ("coproc " + PY, "'coproc' %s nightly.py " % PY),   # not a background job
    ("if " + PY, "'if' %s nightly.py " % PY),           # not a syntax error
    ("FOO=1 " + PY, "'FOO=1' %s nightly.py " % PY),     # not an assignment
    ("A+=1 " + PY, "'A+=1' %s nightly.py " % PY),
])
def test_the_command_s_first_word_is_always_the_program(jobs, caplog, command, line):
    with caplog.at_level(logging.DEBUG, LOGGER):
        assert jobs.run({"command": command}) == 127
    assert script_of(caplog)[0].splitlines()[-2] == line
    assert jobs.seen() is None


def test_later_command_words_stay_as_written(jobs, caplog):
    # Words after the program are its arguments: bash reads no syntax there.
    with caplog.at_level(logging.DEBUG, LOGGER):
        assert jobs.run({"command": PY + " -X utf8=1"}) == 0
    assert script_of(caplog)[0].splitlines()[-2] == "%s -X utf8=1 nightly.py " % PY


@pytest.mark.parametrize("value, line", [
    ("1", 'export V="1"'),
    ("x y", 'export V="x y"'),
    ("$BASE/bin:${OUTER}:$PATH", 'export V="$BASE/bin:${OUTER}:$PATH"'),
    ('say "hi" `id` $(id) $1 ${X:-y} \\',
     r'export V="say \"hi\" \`id\` \$(id) \$1 \${X:-y} \\"'),
    ("it's\nnext", "export V=\"it's\nnext\""),
])
def test_export_lines_hold_the_value_between_double_quotes(jobs, caplog, value, line):
    with caplog.at_level(logging.DEBUG, LOGGER):
        assert jobs.run(jobs.manifest({"V": value})) == 0
    assert "\n%s\n\n" % line in script_of(caplog)[0]


def test_variable_references_in_values_are_expanded(jobs, monkeypatch):
    monkeypatch.setenv("OUTER", "out side")
    env = {"BASE": "/opt/x", "P": "$BASE/bin:${OUTER}:$NOPE:${NOPE}end:$:$1",
           "Q": "${BASE:-$(touch pwned)}'$BASE'"}
    assert jobs.run(jobs.manifest(env)) == 0
    got = jobs.seen()["env"]
    assert got["P"] == "/opt/x/bin:out side::end:$:$1"
    assert got["Q"] == "${BASE:-$(touch pwned)}'/opt/x'"
    assert not list(jobs.dir.rglob("pwned"))


@pytest.mark.parametrize("manifest_args, profile_args, cli, expected", [
    ([{"m": "1"}, "mw"], [{"p": "2"}, "pw"], ["--c", "3", "--", "x", "--", "y"],
     ["-m", "1", "-p", "2", "-c", "3", "mw", "pw", "x", "--", "y"]),
    ([{"m": "1"}, "mw"], [{"p": "2"}, "pw"], ["--c", "3", "--"],
     ["-m", "1", "-p", "2", "-c", "3", "mw", "pw"]),
    ({"m": "1"}, {"m": "2"}, ["--c"], ["-m", "2", "-c"]),
    (["mw"], {}, ["--", "--x"], ["mw", "--x"]),
])
def test_arguments_then_append_words(jobs, manifest_args, profile_args, cli, expected):
    manifest = jobs.manifest(arguments=manifest_args)
    assert jobs.run(manifest, {"arguments": profile_args}, cli) == 0
    assert jobs.seen()["argv"][1:] == expected


def test_append_words_after_an_empty_argument_text(jobs, caplog):
    with caplog.at_level(logging.DEBUG, LOGGER):
        jobs.run({"command": PY}, cli=["--", "w1", "w 2"])
    assert script_of(caplog)[0].splitlines()[-2] == "%s nightly.py  w1 'w 2'" % PY
    assert "CLI arguments:  w1 w 2" in messages(caplog)
    assert jobs.seen()["argv"] == ["nightly.py", "w1", "w 2"]


@pytest.mark.parametrize("name, cli, expected", [
    ("Nightly run", [], "Nightly run"),
    ("", [], "from-profile"),
    (None, [], "from-profile"),
    ("Nightly", ["--suite-name", "cli"], "cli"),
])
def test_manifest_name_is_the_suite_name(jobs, name, cli, expected):
    manifest = jobs.manifest(arguments={"suite-name": "from-manifest"}, name=name)
    jobs.run(manifest, {"arguments": {"suite-name": "from-profile"}}, cli)
    argv = jobs.seen()["argv"]
    assert argv[argv.index("-suite_name") + 1] == expected


LEGACY = ["-dossier_dir", "d", "-no_archive", "-suite_name", "S"]
CURRENT = ["--dossier-dir", "d", "--no-archive", "--suite-name", "S"]


@pytest.mark.parametrize("caller, runtime_env, config, expected", [
    (None, {}, None, LEGACY),
    (None, {"VORNIK_LEGACY_CLI": "0"}, None, CURRENT),
    (None, {"VORNIK_LEGACY_CLI": 0}, None, CURRENT),        # written "0" in the export line
    (None, {"VORNIK_LEGACY_CLI": False}, None, CURRENT),    # "False"
    (None, {"VORNIK_LEGACY_CLI": None}, None, LEGACY),      # "None"
    ("0", {}, None, CURRENT),                               # inherited by the child
    ("0", {"VORNIK_LEGACY_CLI": "1"}, None, LEGACY),        # the export line wins
    (None, {}, False, CURRENT),
    ("yes", {}, False, LEGACY),
    (None, {"VORNIK_LEGACY_CLI": "off"}, True, CURRENT),
    # The runtime names the child's framework configuration file (relative: in the job directory).
    (None, {"VORNIK_CONFIGURATION": "current.yaml"}, None, CURRENT),
    (None, {"VORNIK_CONFIGURATION": "{jobs}/current.yaml"}, True, CURRENT),
    (None, {"VORNIK_CONFIGURATION": "null.yaml"}, True, CURRENT),       # null is false
    (None, {"VORNIK_CONFIGURATION": "plain.yaml"}, False, LEGACY),      # the caller's is not read
    (None, {"VORNIK_CONFIGURATION": ""}, False, LEGACY),                # no file at all
    ("1", {"VORNIK_CONFIGURATION": "current.yaml"}, None, LEGACY),      # inherited and wins
    (None, {"VORNIK_LEGACY_CLI": "1", "VORNIK_CONFIGURATION": "current.yaml"}, None, LEGACY),
    # Files the child refuses itself, and a path bash expands: the caller's setting.
    (None, {"VORNIK_CONFIGURATION": "missing.yaml"}, False, CURRENT),
    (None, {"VORNIK_CONFIGURATION": "broken.yaml"}, None, LEGACY),
    (None, {"VORNIK_CONFIGURATION": "$HOME/current.yaml"}, False, CURRENT),
])
def test_the_option_form_is_the_one_the_child_is_given(jobs, monkeypatch, default_option_form,
                                                      caller, runtime_env, config, expected):
    files = [("current.yaml", "cli: {legacy: false}\n"), ("null.yaml", "cli: {legacy: null}\n"),
             ("plain.yaml", "other: 1\n"), ("broken.yaml", "cli: [legacy\n")]
    for name, text in files:
        (jobs.dir / name).write_text(text)
    runtime_env = {k: v.format(jobs=jobs.dir) if isinstance(v, str) else v
                   for k, v in runtime_env.items()}
    if caller is not None:
        monkeypatch.setenv("VORNIK_LEGACY_CLI", caller)
    if config is not None:
        monkeypatch.setitem(default_option_form, "cli", {"legacy": config})
    manifest = jobs.manifest(runtime_env, name="S", arguments={"dossier_dir": "d",
                                                                "no-archive": True})
    assert jobs.run(manifest) == 0
    assert jobs.seen()["argv"][1:] == expected


@pytest.mark.parametrize("follow, where, script", [
    (True, "real", "target"), (False, "links", "nightly")])
def test_follow_symlink(tmp_path, caplog, follow, where, script):
    (tmp_path / "real").mkdir()
    (tmp_path / "links").mkdir()
    (tmp_path / "real" / "target.py").write_text(RECORDER)
    os.symlink("../real/target.py", tmp_path / "links" / "nightly.py")
    manifest = {"command": PY, "follow_symlink": follow}
    with caplog.at_level(logging.DEBUG, LOGGER):
        assert main({}, manifest, str(tmp_path / "links" / "nightly.tem"), []) == 0
    seen = json.loads((tmp_path / where / "seen.json").read_text())
    assert seen["argv"][0] == script + ".py" and seen["cwd"] == str(tmp_path / where)
    assert os.path.basename(script_of(caplog)[1]) == script + ".sh"
    assert not (tmp_path / ("links" if follow else "real") / "seen.json").exists()


def test_manifest_without_a_directory_part(jobs, monkeypatch, caplog):
    monkeypatch.chdir(jobs.dir)
    with caplog.at_level(logging.DEBUG, LOGGER):
        assert main({}, {"command": PY}, "nightly.yaml", []) == 0
    assert "Path: ." in messages(caplog)
    assert jobs.seen()["cwd"] == str(jobs.dir)


def test_save_mode_writes_the_description_and_runs_nothing(jobs, tmp_path, caplog):
    out = tmp_path / "job.json"
    manifest = jobs.manifest({"N": 5, "U": "caf\u00e9", "V": "$(x)"}, ["/s 1.sh", "/s2.sh"],
                             name="Nightly", SAVE_JOB_JSON=str(out), command="vornik run job")
    with caplog.at_level(logging.DEBUG, LOGGER):
        text = jobs.run(manifest, cli=["--", "w'1"])
    expected = (r"""{"set_env": "set -e", "environment_sources": "source '/s 1.sh'\nsource /s2.sh", """
                r""""environment_vars": {"N": 5, "U": "caf\u00e9", "V": "$(x)"}, """
                r""""command": "vornik run job nightly.py -suite_name Nightly 'w'\\''1'", """
                r""""job_path": "%s"}""" % jobs.dir)
    assert text == expected and out.read_text() == expected
    assert jobs.seen() is None
    msgs = messages(caplog)
    assert not [m for m in msgs if m.startswith("Executing")]
    assert msgs[-2:] == ["Saving the json file in the path %s" % out,
                         "Showing the json file contents \n"]


def test_save_mode_with_a_value_json_cannot_hold(jobs, tmp_path):
    out = tmp_path / "job.json"
    with pytest.raises(TypeError):
        jobs.run(jobs.manifest({"OBJ": object.__new__(object)}, SAVE_JOB_JSON=str(out)))
    assert not out.exists()


@pytest.mark.parametrize("value", [True, 1, 2])
def test_save_mode_with_a_number_for_a_path(jobs, caplog, value):
    with caplog.at_level(logging.DEBUG, LOGGER), \
            pytest.raises(TypeError, match="SAVE_JOB_JSON must be a file path, not"):
        jobs.run(jobs.manifest({}, SAVE_JOB_JSON=value))
    os.fstat(1), os.fstat(2)  # still open
    assert not [m for m in messages(caplog) if m.startswith(("Saving", "Executing"))]
    assert jobs.seen() is None


def test_an_empty_save_path_is_script_mode(jobs):
    assert jobs.run(jobs.manifest({"JOB_EXIT": "4"}, SAVE_JOB_JSON="")) == 4


def test_each_call_has_its_own_script_removed_afterwards(jobs, caplog):
    with caplog.at_level(logging.DEBUG, LOGGER):
        jobs.run({"command": PY})
        jobs.run({"command": PY})
    paths = [m[len("Saving job file "):] for m in messages(caplog) if m.startswith("Saving job")]
    assert len(set(paths)) == 2 and not any(os.path.exists(os.path.dirname(p)) for p in paths)


def test_temporary_files_in_the_current_directory(jobs, tmp_path, monkeypatch, caplog):
    (tmp_path / "cwd").mkdir()
    monkeypatch.chdir(tmp_path / "cwd")
    monkeypatch.setattr(tempfile, "tempdir", ".")
    with caplog.at_level(logging.DEBUG, LOGGER):
        assert jobs.run(jobs.manifest({"JOB_EXIT": "5"})) == 5
    path = script_of(caplog)[1]
    assert path.startswith(str(tmp_path / "cwd") + "/") and not os.path.exists(path)


@pytest.mark.parametrize("case", ["missing job directory", "no bash on the search path"])
def test_bash_that_cannot_start(jobs, tmp_path, monkeypatch, caplog, case):
    manifest_file = jobs.manifest_file
    if case == "missing job directory":
        manifest_file = str(tmp_path / "gone" / "nightly.tem")
    else:
        monkeypatch.setenv("PATH", str(tmp_path / "empty"))
    with caplog.at_level(logging.DEBUG, LOGGER), pytest.raises(FileNotFoundError):
        main({}, {"command": PY}, manifest_file, [])
    assert not os.path.exists(os.path.dirname(script_of(caplog)[1]))


def test_a_script_file_that_cannot_be_written(jobs, caplog):
    # The manifest file need not exist; its stem is too long for a file name ending in ".sh".
    with caplog.at_level(logging.DEBUG, LOGGER), pytest.raises(OSError):
        main({}, {"command": PY}, str(jobs.dir / ("x" * 253 + ".tem")), [])
    assert messages(caplog)[-1].startswith("Saving job file ")  # and nothing after it
    assert not os.path.exists(os.path.dirname(messages(caplog)[-1][len("Saving job file "):]))


def test_a_save_file_that_cannot_be_created(jobs, tmp_path):
    with pytest.raises(FileNotFoundError):
        jobs.run(jobs.manifest({}, SAVE_JOB_JSON=str(tmp_path / "gone" / "job.json")))
    assert jobs.seen() is None


def test_a_job_directory_with_a_nul_character(jobs, caplog):
    with caplog.at_level(logging.DEBUG, LOGGER), pytest.raises(ValueError, match="NUL"):
        main({}, {"command": PY}, str(jobs.dir) + "\0x/nightly.tem", [])
    assert not os.path.exists(os.path.dirname(script_of(caplog)[1]))


def test_ixia_runtime_through_main(jobs, packages):
    tcl = packages.install("tcl_kyr", ["k1"])
    packages.install("ixia_tcl", ["9.1", "9.10"])
    entry = {"environment": {"TCLLIBPATH": "/mine"}, "ixia": {"other": True}}
    assert jobs.run({"command": PY, "runtimes": {"system": entry}}) == 0
    env = jobs.seen()["env"]
    assert env["AUTOTEST"] == tcl + "/k1" and env["TCLLIBPATH"] == "/mine " + tcl + "/k1/lib"

    (jobs.dir / "seen.json").unlink()
    entry["ixia"] = {"hltapi_version": "9.1"}
    with pytest.raises(ValueError, match="Multiple matches for ixia HLTAPI version 9.1: "):
        jobs.run({"command": PY, "runtimes": {"system": entry}})
    assert jobs.seen() is None


@pytest.mark.parametrize("manifest, error, match", [
    ({"runtimes": ["system"]}, TypeError, "runtimes must be a mapping"),
    ({"runtimes": {"system": None}}, TypeError, "runtime entry 'system' must be a mapping"),
    ({"runtimes": {"system": {"environment": ["A=1"]}}}, TypeError,
     "environment must be a mapping"),
    ({"runtimes": {"system": {"source": "/etc/x.sh"}}}, TypeError, "source must be a list"),
    ({"runtimes": {"system": {"environment": {"A-B": "1"}}}}, ValueError,
     "'A-B' is not a shell variable name"),
    ({"runtimes": {"system": {"environment": {"A": "x\0y"}}}}, ValueError, "NUL character"),
    ({"command": ["vornik", "run"]}, TypeError, "command must be text"),
    ({"command": "  "}, ValueError, "names no program"),
    ({"command": "vornik 'run"}, ValueError, "cannot split the manifest's command"),
    ({"arguments": 5}, TypeError, "script arguments must be a mapping or a list"),
])
def test_bad_manifest_values_are_named_and_nothing_runs(jobs, caplog, manifest, error, match):
    manifest = dict({"command": PY}, **manifest)
    with caplog.at_level(logging.DEBUG, LOGGER), pytest.raises(error, match=match):
        jobs.run(manifest)
    assert not [m for m in messages(caplog) if m.startswith("Executing")]
    assert jobs.seen() is None


def test_normalize_arguments_must_give_two_values(jobs, monkeypatch):
    monkeypatch.setattr(sandrun, "normalize_arguments", lambda arguments: ({}, [], None))
    with pytest.raises(ValueError, match="expected 2"):
        jobs.run({"command": PY})


def test_signature_and_both_module_paths(jobs, caplog):
    assert SCRIPT_DEFAULTS == {"command": "vornik run job"}
    with pytest.raises(TypeError):
        main({}, {}, jobs.manifest_file)
    with pytest.raises(TypeError):
        main({}, {}, jobs.manifest_file, [], None)
    assert system.main is main
    with caplog.at_level(logging.DEBUG, LOGGER):
        assert system.main(profile={}, manifest={"command": PY, "SAVE_JOB_JSON": ""},
                           manifest_file=jobs.manifest_file, cli_args=[]) == 0
    assert "Script: nightly.py" in messages(caplog)


def test_the_manifest_is_left_as_it_was_for_the_next_call(jobs, packages):
    tcl = packages.install("tcl_kyr", ["k1"])
    manifest = {"command": PY, "runtimes": {"system": {"environment": {"TCLLIBPATH": "/mine"},
                                                       "ixia": {"other": True}}}}
    for _ in range(2):
        assert jobs.run(manifest) == 0
        assert jobs.seen()["env"]["TCLLIBPATH"] == "/mine " + tcl + "/k1/lib"
    assert manifest["runtimes"]["system"]["environment"] == {"TCLLIBPATH": "/mine"}


@pytest.mark.parametrize("save", [False, True])
def test_secrets_are_masked_in_the_log_and_kept_in_what_runs(jobs, tmp_path, caplog, save):
    out = tmp_path / "job.json"
    more = {"SAVE_JOB_JSON": str(out)} if save else {}
    manifest = jobs.manifest({"MY_PASSWORD": "pw-S3CRET"}, arguments={"callback-token": "t0k-77"},
                             **more)
    with caplog.at_level(logging.DEBUG, LOGGER):
        result = jobs.run(manifest)
    logged = "\n".join(messages(caplog))
    assert "pw-S3CRET" not in logged and "t0k-77" not in logged
    assert "*********" in logged
    if save:
        described = json.loads(out.read_text())
        assert described["environment_vars"] == {"MY_PASSWORD": "pw-S3CRET"}
        assert described["command"].endswith("callback_token t0k-77")
    else:
        assert result == 0
        seen = jobs.seen()
        assert seen["env"]["MY_PASSWORD"] == "pw-S3CRET"
        assert seen["argv"][0] == "nightly.py" and seen["argv"][-1] == "t0k-77"
