"""Pending errors: the exception class chosen and the message carried."""

import pytest

import quillmere._quillmere as qm

STORE_VARIANTS = [
    ("PathNotAbsolute", "QuillmereStorePathError"),
    ("Read", "QuillmereStoreReadError"),
    ("InvalidStore", "QuillmereStoreFormatError"),
    ("UnsupportedSchemaVersion", "QuillmereStoreError"),
    ("LockPoisoned", "QuillmereStoreError"),
    ("RequestMismatch", "QuillmereStoreError"),
    ("NotPersistent", "QuillmereStoreError"),
    ("Write", "QuillmereStoreWriteError"),
    ("InvalidGrantId", "QuillmereInvalidGrantIdError"),
    ("GrantNotFound", "QuillmereGrantNotFoundError"),
    ("SnapshotExpired", "QuillmereListingSnapshotExpiredError"),
    ("InvalidPageSize", "QuillmereInvalidPageSizeError"),
    ("InvalidCursor", "QuillmereInvalidCursorError"),
    ("LockFailed", "QuillmereStoreLockedError"),
]


def qualified(error):
    return f"{type(error).__module__}.{type(error).__qualname__}"


def test_raised_error_carries_its_message_as_only_argument(probe):
    for index, name in enumerate(qm.__all__[16:]):
        with pytest.raises(Exception) as caught:
            probe.raise_error(index, "some text \u00e9")
        assert qualified(caught.value) == f"quillmere._quillmere.{name}"
        assert caught.value.args == ("some text \u00e9",)
        assert str(caught.value) == "some text \u00e9"


def test_raising_creates_the_type_with_its_bases(probe):
    # The probe's own types are made on first raise: the store error first
    # brings its bases into being.
    with pytest.raises(Exception) as caught:
        probe.raise_error(9, "invalid grant id")
    chain = [cls.__name__ for cls in type(caught.value).__mro__]
    assert chain[:5] == ["QuillmereInvalidGrantIdError", "QuillmereStoreError",
                         "QuillmerePermissionError", "QuillmereError", "Exception"]


@pytest.mark.parametrize("variant,name,exception",
                         [(i, name, exception) for i, (name, exception) in enumerate(STORE_VARIANTS)])
def test_store_errors_map_by_variant(probe, variant, name, exception):
    text = f"display of {name}"
    with pytest.raises(Exception) as caught:
        probe.store_error(variant, text)
    assert type(caught.value).__name__ == exception
    assert caught.value.args == (text,)


def test_closed_object_error(probe):
    with pytest.raises(Exception) as caught:
        probe.closed("permission request")
    assert type(caught.value).__name__ == "QuillmerePermissionError"
    assert str(caught.value) == "Quillmere permission request is closed"


class Unprintable(Exception):
    def __str__(self):
        raise RuntimeError("no")


@pytest.mark.parametrize("error,message", [
    (ValueError("bad file"), "ValueError: bad file"),
    (Unprintable(), "Unprintable: <exception str() failed>"),
])
def test_initialization_error_from_python_error(probe, error, message):
    with pytest.raises(Exception) as caught:
        probe.initialization_from(error)
    assert type(caught.value).__name__ == "QuillmereInitializationError"
    assert str(caught.value) == message
