"""Secret strings: encoded under the configured key, never readable without it."""
import copy

import pytest
from cryptography.fernet import InvalidToken

from vornik.configuration import configuration
from vornik.utils.secret_strings import CNF_SEC, SecretString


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
    with pytest.raises(InvalidToken):
        SecretString(s.data).plaintext


def test_without_a_key_the_process_key_is_used():
    assert configuration.get("secrets.string.key") is None
    s = SecretString.from_plaintext("x")
    assert s.plaintext == "x" and "x" != s.data
