"""RuntimeContext: the host's runtime paths."""

import os
import pathlib

import pytest

import quillmere._quillmere as qm
from quillmere_testing import message


class TestRuntimeContext:
    def test_defaults_to_the_process_directory(self):
        made = qm.RuntimeContext()
        # The platform layer shows host paths below Z:\.
        assert made.current_directory == pathlib.Path("Z:" + os.getcwd().replace("/", "\\"))
        assert made.minimal_path is None

    def test_paths_as_given(self):
        class Custom(os.PathLike):
            def __fspath__(self):
                return "E:\\min\udc80"

        made = qm.RuntimeContext(pathlib.PurePosixPath("C:\\work\\.\\x"), minimal_path=Custom())
        assert isinstance(made.current_directory, pathlib.Path)
        assert made.current_directory == pathlib.Path("C:\\work\\.\\x")  # no normalisation
        assert str(made.minimal_path) == "E:\\min\udc80"
        assert qm.RuntimeContext("\\\\server\\share\\dir").current_directory == pathlib.Path(
            "\\\\server\\share\\dir")

    @pytest.mark.parametrize("arguments,expected", [
        (("relative\\dir",), "current_directory must be absolute: relative\\dir"),
        (("C:work",), "current_directory must be absolute: C:work"),
        (("\\work",), "current_directory must be absolute: \\work"),
        (("C:\\work", "System32"), "minimal_path must be absolute: System32"),
        (("relative", "System32"), "current_directory must be absolute: relative"),
        (("C:\\work", "rel\udc80"), "minimal_path must be absolute: rel\ufffd"),
    ])
    def test_relative_paths_are_refused(self, arguments, expected):
        with pytest.raises(qm.QuillmereConfigurationError) as raised:
            qm.RuntimeContext(*arguments)
        assert message(raised) == expected

    @pytest.mark.parametrize("arguments,name", [
        ((1,), "current_directory"),
        ((b"C:\\work",), "current_directory"),
        (("C:\\work", 2.0), "minimal_path"),
        (("relative", 2.0), "minimal_path"),  # both are converted before any path check
    ])
    def test_argument_types(self, arguments, name):
        with pytest.raises(TypeError, match=f"argument '{name}'"):
            qm.RuntimeContext(*arguments)
        with pytest.raises(TypeError):
            qm.RuntimeContext("C:\\a", "C:\\b", "C:\\c")

    def test_immutable(self):
        made = qm.RuntimeContext("C:\\work")
        with pytest.raises(AttributeError):
            made.current_directory = "D:\\"
        with pytest.raises(AttributeError):
            made.other = 1

    def test_relative_workspace_root_joins_the_current_directory(self):
        text = ("[profiles.p]\nworkspace_roots = { 'src' = true, 'C:\\abs' = true }\n"
                "[[profiles.p.filesystem.rules]]\ntarget = 'workspace-root'\naccess = 'read'\n")
        made = qm.Quillmere.permission_request(text, "p", qm.RuntimeContext("D:\\repo"))
        assert made.filesystem() == [("read", "C:\\abs\\."), ("read", "D:\\repo\\src\\.")]

    def test_workspace_roots_spelled_alike_are_one(self):
        # A platform section may repeat a root in another spelling: one
        # entry remains.
        text = ("[profiles.p.platforms.windows]\nworkspace_roots = { 'C:\\W' = true, 'c:\\w' = true }\n"
                "[[profiles.p.filesystem.rules]]\ntarget = 'workspace-root'\naccess = 'read'\n")
        made = qm.Quillmere.permission_request(text, "p", qm.RuntimeContext("D:\\repo"))
        assert [(access, path.lower()) for access, path in made.filesystem()] == [("read", "c:\\w\\.")]

    @pytest.mark.parametrize("roots,expected", [
        # Once joined to the current directory (C:\work) two roots are one,
        # spelled as the first in the profile's (byte) order.
        ("{ 'src' = true, 'C:\\WORK\\SRC' = true }", "C:\\WORK\\SRC\\."),
        ("{ '.\\src' = true, 'C:\\work\\.\\Src' = true }", "C:\\work\\src\\."),
    ])
    def test_joined_workspace_roots_spelled_alike_are_one(self, roots, expected):
        text = (f"[profiles.p]\nworkspace_roots = {roots}\n"
                "[[profiles.p.filesystem.rules]]\ntarget = 'workspace-root'\naccess = 'read'\n")
        made = qm.Quillmere.permission_request(text, "p", qm.RuntimeContext("C:\\work"))
        assert made.filesystem() == [("read", expected)]
