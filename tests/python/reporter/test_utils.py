import hashlib
import subprocess

import pytest

from vornik.reporter.utils import get_git_info, source_hash


def test_source_hash_is_the_content_hash(tmp_path):
    a, b = tmp_path / "a.py", tmp_path / "b.py"
    a.write_bytes(b"print(1)\n")
    b.write_bytes(b"print(1)\n")
    assert source_hash(str(a)) == source_hash(b) == hashlib.sha256(b"print(1)\n").hexdigest()
    b.write_bytes(b"print(2)\n")
    assert source_hash(a) != source_hash(b)
    with pytest.raises(FileNotFoundError):
        source_hash(str(tmp_path / "missing.py"))


def git(*args, cwd):
    subprocess.run(["git", *args], cwd=cwd, check=True, capture_output=True)


def test_git_info(tmp_path):
    job = tmp_path / "job; rm -rf x $(id).py"  # a name a shell would misread
    job.write_text("x = 1\n")
    assert get_git_info(str(job), "h") is None
    git("init", "-q", "-b", "main", cwd=tmp_path)
    git("-c", "user.name=t", "-c", "user.email=t@t", "add", job.name, cwd=tmp_path)
    git("-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "-m", "c", cwd=tmp_path)
    info = get_git_info(str(job), "h")
    assert info["file"] == job.name and info["branch"] == "main" and info["hash"] == "h"
    assert len(info["commit"]) == 40 and info["tracked"] and not info["modified"]
    job.write_text("x = 2\n")
    assert get_git_info(job, "h")["modified"]
