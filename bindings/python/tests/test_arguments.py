"""Argument conversion of the binding layer, through the test probe."""

import os
import pathlib
import subprocess
import sys
import textwrap

import pytest


class TestBinding:
    def test_positional_and_keyword(self, probe):
        assert probe.text("a") == ("a", None)
        assert probe.text("a", "b") == ("a", "b")
        assert probe.text(other="b", value="a") == ("a", "b")
        assert probe.text("a", None) == ("a", None)

    @pytest.mark.parametrize("call,message", [
        (lambda p: p.text(), "text() missing required argument 'value' (pos 1)"),
        (lambda p: p.text("a", "b", "c"), "text() takes at most 2 arguments (3 given)"),
        (lambda p: p.text("a", value="b"),
         "argument for text() given by name ('value') and position (1)"),
        (lambda p: p.text("a", nope=1), "text() got an unexpected keyword argument 'nope'"),
    ])
    def test_binding_errors_name_the_argument(self, probe, call, message):
        with pytest.raises(TypeError) as caught:
            call(probe)
        assert str(caught.value) == message


class TestText:
    def test_wrong_type(self, probe):
        with pytest.raises(TypeError, match=r"^argument 'value': 'int' object is not an instance of 'str'$"):
            probe.text(1)
        with pytest.raises(TypeError, match=r"^argument 'other': 'bytes' object is not an instance of 'str'$"):
            probe.text("a", b"b")

    def test_unpaired_surrogate_is_not_text(self, probe):
        with pytest.raises(UnicodeEncodeError):
            probe.text("a\ud800")


class TestNativeString:
    @pytest.mark.parametrize("value,wtf8", [
        ("C:\\work", b"C:\\work"),
        ("\u00e9\u4e2d\U0001f600", "\u00e9\u4e2d\U0001f600".encode()),
        ("a\ud800b", b"a\xed\xa0\x80b"),          # a lone surrogate is kept
        ("\udc00", b"\xed\xb0\x80"),
        ("\ud83d\ude00", "\U0001f600".encode()),   # a pair given as two code points is joined
        ("\udc00\ud800", b"\xed\xb0\x80\xed\xa0\x80"),  # the wrong order is no pair
        ("", b""),
    ])
    def test_canonical_wtf8(self, probe, value, wtf8):
        assert probe.native(value) == wtf8

    def test_round_trip_keeps_lone_surrogates(self, probe):
        assert probe.native_roundtrip("x\udbff") == "x\udbff"
        assert probe.native_roundtrip("\ud83d\ude00") == "\U0001f600"

    def test_wrong_type(self, probe):
        with pytest.raises(TypeError, match=r"^argument 'value': 'NoneType' object is not an instance of 'str'$"):
            probe.native(None)


class TestPath:
    def test_accepts_str_and_path_like(self, probe):
        assert probe.path("C:\\a") == pathlib.Path("C:\\a")
        assert probe.path(pathlib.PurePosixPath("/tmp/x")) == pathlib.Path("/tmp/x")
        assert probe.path(None) is None
        assert probe.path() is None

        class Custom(os.PathLike):
            def __fspath__(self):
                return "D:\\custom\udc80"

        assert str(probe.path(Custom())) == "D:\\custom\udc80"

    @pytest.mark.parametrize("value,message", [
        (1, "argument 'value': expected str or os.PathLike object, not int"),
        (b"C:\\a", "argument 'value': expected str or os.PathLike object, not bytes"),
    ])
    def test_refuses_other_values(self, probe, value, message):
        with pytest.raises(TypeError) as caught:
            probe.path(value)
        assert str(caught.value) == message

    def test_refuses_bytes_paths(self, probe):
        class BytesPath(os.PathLike):
            def __fspath__(self):
                return b"/x"

        with pytest.raises(TypeError, match="path is a str, not bytes"):
            probe.path(BytesPath())


class TestIntegers:
    @pytest.mark.parametrize("function,value", [
        ("u8", 255), ("u32", 2**32 - 1), ("u64", 2**64 - 1), ("u64", 0),
        ("i32", -2**31), ("i64", 2**63 - 1), ("i64", -2**63),
    ])
    def test_limits_fit(self, probe, function, value):
        assert getattr(probe, function)(value) == value

    @pytest.mark.parametrize("function,value", [
        ("u8", 256), ("u8", -1), ("u32", 2**32), ("u64", 2**64), ("u64", -1),
        ("i32", 2**31), ("i64", 2**63), ("i64", -2**63 - 1),
    ])
    def test_out_of_range_is_overflow(self, probe, function, value):
        # The interpreter's own text, after the argument's name.
        with pytest.raises(OverflowError, match=r"^argument 'value': \S"):
            getattr(probe, function)(value)

    def test_narrowing_overflow_text(self, probe):
        with pytest.raises(OverflowError) as caught:
            probe.u8(256)
        assert str(caught.value) == (
            "argument 'value': out of range integral type conversion attempted")
        with pytest.raises(OverflowError) as caught:
            probe.u64(-1)
        assert str(caught.value) == "argument 'value': can't convert negative int to unsigned"

    def test_index_objects_and_bools_are_integers(self, probe):
        class Index:
            def __index__(self):
                return 7

        assert probe.u32(Index()) == 7
        assert probe.u32(True) == 1

    @pytest.mark.parametrize("value,type_name", [("1", "str"), (1.0, "float"), (None, "NoneType")])
    def test_other_types(self, probe, value, type_name):
        with pytest.raises(TypeError) as caught:
            probe.u64(value)
        assert str(caught.value) == (
            f"argument 'value': '{type_name}' object cannot be interpreted as an integer")


class TestSequences:
    def test_argv_accepts_list_tuple_and_sequences(self, probe):
        assert probe.argv(["a", "b\ud800"]) == ["a", "b\ud800"]
        assert probe.argv(("a",)) == ["a"]
        assert probe.argv([]) == []

        import collections

        assert probe.argv(collections.UserList(["x"])) == ["x"]

    @pytest.mark.parametrize("value,message", [
        ("ab", "argument 'value': a str is not accepted as a sequence"),
        ({"a"}, "argument 'value': 'set' object is not an instance of 'Sequence'"),
        (["a", 1], "argument 'value': 'int' object is not an instance of 'str'"),
    ])
    def test_argv_refusals(self, probe, value, message):
        with pytest.raises(TypeError) as caught:
            probe.argv(value)
        assert str(caught.value) == message

    def test_data(self, probe):
        assert probe.data(b"hi") == b"hi"
        assert probe.data(bytearray(b"\x00\xff")) == b"\x00\xff"
        assert probe.data([104, 105]) == b"hi"
        assert probe.data((0, 255)) == b"\x00\xff"
        with pytest.raises(TypeError, match="a str is not accepted as a sequence"):
            probe.data("hi")
        with pytest.raises(OverflowError):
            probe.data([256])
        with pytest.raises(TypeError):
            probe.data(7)


class TestInstanceCheck:
    def test_accepts_only_the_class(self, probe):
        assert probe.request(probe.make_request()) is True
        assert type(probe.make_request()) is probe.request_type()

    @pytest.mark.parametrize("value,message", [
        (None, "argument 'request': 'None' is not an instance of 'PermissionRequest'"),
        ("x", "argument 'request': 'str' object is not an instance of 'PermissionRequest'"),
    ])
    def test_refusals_name_argument_and_class(self, probe, value, message):
        with pytest.raises(TypeError) as caught:
            probe.request(value)
        assert str(caught.value) == message

    def test_instances_take_no_attributes(self, probe):
        instance = probe.make_request()
        with pytest.raises(AttributeError):
            instance.anything = 1
        assert instance != probe.make_request()
        assert instance == instance


def test_failed_cached_imports_are_tried_again(probe):
    # A fresh process, so that neither cell is filled yet: a refused
    # Sequence class and a failed pathlib import are reported and not kept.
    script = textwrap.dedent(f"""
        import collections, collections.abc, pathlib, sys
        sys.path.insert(0, {os.path.dirname(probe.__file__)!r})
        import _quillmere_probe as probe
        real = collections.abc.Sequence
        collections.abc.Sequence = 5
        try:
            probe.argv(collections.UserList(["x"]))
        except TypeError as error:
            print(error)
        collections.abc.Sequence = real
        print(probe.argv(collections.UserList(["x"])))
        sys.modules["pathlib"] = None
        try:
            probe.path("x")
        except ImportError as error:
            print(type(error).__name__)
        sys.modules["pathlib"] = pathlib
        print(type(probe.path("x")).__name__)
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == [
        "argument 'value': 'int' object is not an instance of 'type'", "['x']",
        "ModuleNotFoundError", type(pathlib.Path()).__name__]
