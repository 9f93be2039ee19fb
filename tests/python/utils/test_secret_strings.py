"""Secret strings: encoded under the configured key, never readable without it."""
import base64
import copy
import hashlib

import pytest
from cryptography.fernet import Fernet

from vornik.configuration import configuration
from vornik.utils.secret_strings import CNF_SEC, InvalidToken, SecretString


@pytest.fixture
def key():
    saved = copy.deepcopy(dict(configuration))
    configuration.set("secrets.string.key", "first key")
    yield
    configuration.clear()
    configuration.update(saved)


def test_encoded_under_the_configured_key(key):
    s = SecretString.from_plaintext("pa55 wörd")
    assert CNF_SEC == "secrets"
    assert isinstance(s, SecretString) and "pa55" not in s.data and s.data.isascii()
    assert SecretString(s.data).plaintext == "pa55 wörd"
    assert SecretString.from_plaintext("pa55 wörd").data != s.data  # salted: equal texts differ
    assert "pa55" not in repr(s)
    configuration.set("secrets.string.key", "another key")
    with pytest.raises(InvalidToken, match="another key"):
        SecretString(s.data).plaintext


def test_without_a_key_the_process_key_is_used():
    assert configuration.get("secrets.string.key") is None
    s = SecretString.from_plaintext("x")
    assert s.plaintext == "x" and "x" != s.data


def fernet_of(text):
    return Fernet(base64.urlsafe_b64encode(hashlib.sha256(text.encode("utf-8")).digest()))


@pytest.mark.parametrize("clear", ["", "x", "pa55 wörd", "a" * 16, "long " * 100])
def test_tokens_are_fernet_tokens_both_ways(key, clear):
    # Tokens written before (env.txt "ENC(...)") came from the Fernet package: they still decode,
    # and what is written now decodes there.
    f = fernet_of("first key")
    ours = SecretString.from_plaintext(clear).data
    assert f.decrypt(ours.encode("ascii")).decode("utf-8") == clear
    theirs = f.encrypt(clear.encode("utf-8")).decode("ascii")
    assert SecretString(theirs).plaintext == clear


def test_an_altered_or_broken_token_is_refused(key):
    data = SecretString.from_plaintext("secret value").data
    raw = bytearray(base64.urlsafe_b64decode(data))
    raw[30] ^= 1
    cases = [
        (base64.urlsafe_b64encode(bytes(raw)).decode("ascii"), "altered"),
        (data[:40], "short"),
        (data[:10] + "+/" + data[12:], "base64url"),
        ("ENC(" + data + ")", "base64url"),
        ("wörd", "base64url"),
        ("", "version"),
    ]
    for text, says in cases:
        with pytest.raises(InvalidToken, match=says):
            SecretString(text).plaintext
        with pytest.raises(Exception):
            fernet_of("first key").decrypt(text.encode("utf-8"))
