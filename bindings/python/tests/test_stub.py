"""The generated stub: installed beside the module and usable by a type checker."""

import pathlib
import textwrap

import pytest

import quillmere._quillmere as qm

STUB = pathlib.Path(qm.__file__).with_name("_quillmere.pyi")


def test_stub_and_marker_are_installed():
    assert STUB.is_file()
    assert STUB.with_name("py.typed").is_file()


@pytest.mark.parametrize("line", [
    "def launch(self, argv: typing.Optional[typing.Sequence[builtins.str]] = None)"
    " -> SandboxProcess:",
    "def list_page(self, page_size: builtins.int = ...,"
    " cursor: typing.Optional[GrantPageCursor] = None) -> GrantPage:",
    "def write_stdin(self, data: typing.Sequence[builtins.int]) -> builtins.int:",
    "def read_stdout(self, size: builtins.int) -> builtins.bytes:",
    "def id(self) -> GrantId:",
    "def entries(self) -> builtins.list[GrantSummary]:",
    "def next_cursor(self) -> typing.Optional[GrantPageCursor]:",
    "class QuillmereStoreError(QuillmerePermissionError):",
    "class QuillmereError(builtins.Exception):",
    "def native_target() -> builtins.str: ...",
    "def __exit__(self, _ty: typing.Optional[typing.Any], _value: typing.Optional[typing.Any],"
    " _traceback: typing.Optional[typing.Any]) -> None: ...",
    "def permission_request(toml: builtins.str, profile_name: typing.Optional[builtins.str] = None,"
    " context: typing.Optional[RuntimeContext] = None, tool_id: builtins.str = \"quillmere-python\","
    " tool_version: builtins.str = \"0.5.0\", manifest_digest: typing.Optional[builtins.str] = None,"
    " config_digest: typing.Optional[builtins.str] = None) -> PermissionRequest:",
    "def __new__(cls, current_directory: typing.Optional[builtins.str | os.PathLike[builtins.str]"
    " | pathlib.Path] = None, minimal_path: typing.Optional[builtins.str"
    " | os.PathLike[builtins.str] | pathlib.Path] = None) -> RuntimeContext: ...",
])
def test_declarations(line):
    assert line in [text.strip() for text in STUB.read_text().splitlines()]


def test_run_time_signature_shows_the_default_the_stub_hides():
    # The stub declares page_size = ... (above); the method applies 50.
    assert qm.PermissionStore.list_page.__text_signature__ == "($self, page_size=50, cursor=None)"


def test_context_managers_enter_as_themselves():
    text = STUB.read_text()
    for name in ("Quillmere", "SandboxProcess", "PermissionRequest", "PermissionGrant",
                 "PermissionStore"):
        assert f"def __enter__(self) -> {name}: ..." in text


def test_the_stub_passes_strict_checking(tmp_path):
    # Checked as a module of its own: mypy reports nothing in an installed
    # package, so a host program alone would not show the stub's own faults.
    api = pytest.importorskip("mypy.api")
    copy = tmp_path / "_quillmere.pyi"
    copy.write_text(STUB.read_text())
    stdout, stderr, status = api.run(["--strict", "--cache-dir=/dev/null", str(copy)])
    assert status == 0, stdout + stderr


def test_a_host_program_type_checks(tmp_path):
    api = pytest.importorskip("mypy.api")
    program = tmp_path / "host.py"
    program.write_text(textwrap.dedent("""
        import pathlib

        from quillmere._quillmere import (
            PermissionRequest, PermissionStore, Quillmere, QuillmerePermissionError,
            QuillmereStoreError, RuntimeContext, SandboxProcess,
        )

        # A block that returns inside `with` needs no return after it.
        def digest(toml: str, directory: pathlib.PurePath) -> str:
            context = RuntimeContext(directory, minimal_path=str(directory))
            with Quillmere.permission_request(toml, context=context) as request:
                return request.digest()

        def store_path(store: PermissionStore, request: PermissionRequest) -> bool:
            with store:
                return store.get(request) is not None

        def run(runtime: Quillmere) -> int:
            process: SandboxProcess = runtime.launch(("cmd.exe", "/c", "echo"))
            process.write_stdin(b"hi")
            output: bytes = process.read_stdout(10)
            return process.wait().exit_code or len(output)

        def store_failed(error: QuillmereStoreError) -> QuillmerePermissionError:
            return error

        def page(store: PermissionStore) -> None:
            for entry in store.list_page().entries:
                print(entry.id.hex(), entry.expires_at)
    """))
    stdout, stderr, status = api.run(["--strict", "--cache-dir=/dev/null", str(program)])
    assert status == 0, stdout + stderr
