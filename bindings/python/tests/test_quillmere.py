"""Quillmere's static configuration checks and permission requests."""

import hashlib
import inspect
import json
import pathlib
import threading

import pytest

import quillmere._quillmere as qm
from quillmere_testing import CONFIG, context, message, request

SMALL = r"""[profiles.tool]
workspace_roots = { 'src' = true }

[profiles.tool.command]
program = 'C:\tools\tool.exe'

[[profiles.tool.filesystem.rules]]
target = 'workspace-root'
access = 'write'

[[profiles.tool.filesystem.rules]]
target = 'root'
access = 'read'
"""

SMALL_JSON = (
    '{"tool_id":"quillmere-python","tool_version":"0.5.0",'
    '"manifest_digest":"c582200df477989f37cc62a6cdc7849873af6cc5a26f6393879afc1efe61b07d",'
    f'"config_digest":"{hashlib.sha256(SMALL.encode()).hexdigest()}",'
    '"platform":"windows","architecture":"x86_64","capabilities":{'
    '"filesystem":[{"operation":"read","path":"C:\\\\"},'
    '{"operation":"write","path":"C:\\\\work\\\\src\\\\."}],'
    '"network":[],"child_processes":[{"program":"C:\\\\tools\\\\tool.exe"}]}}'
)


class TestProfileNames:
    def test_byte_order_of_every_profile(self):
        text = "[profiles.b]\n[profiles.A]\n[profiles.a]\n[profiles.broken]\ninherits = ['missing']\n"
        assert qm.Quillmere.profile_names(text) == ["A", "a", "b", "broken"]
        assert qm.Quillmere.profile_names(toml="\n") == []

    def test_errors(self):
        with pytest.raises(qm.QuillmereConfigurationError) as raised:
            qm.Quillmere.profile_names("")
        assert message(raised) == "TOML must not be empty"
        with pytest.raises(qm.QuillmereConfigurationError) as raised:
            qm.Quillmere.profile_names("[profiles.'bad name']")
        assert message(raised) == 'invalid profile name: "bad name"'
        with pytest.raises(TypeError, match="argument 'toml'"):
            qm.Quillmere.profile_names(b"[profiles.a]")
        with pytest.raises(TypeError, match="missing required argument 'toml'"):
            qm.Quillmere.profile_names()


class TestCheckToml:
    def test_valid_profiles(self):
        for profile in (None, "", "dev", "bare", "open"):
            assert qm.Quillmere.check_toml(CONFIG, profile, context()) is None
        assert qm.Quillmere.check_toml(toml=CONFIG, profile_name="dev") is None

    @pytest.mark.parametrize("text,profile,expected", [
        ("", None, "no default profile is configured"),
        (CONFIG, "nope", "unknown profile: nope"),
        ("[profiles.r]\ninherits = ['r']", "r", "profile inheritance cycle: r -> r"),
        ("[profiles.a.approval]\ntimeout_ms = 0", "a",
         'profile "a" has invalid approval.timeout_ms: timeout must be greater than zero'),
        ("[profiles.a.command]\nargs = ['x']", "a", 'profile "a" command has no program'),
    ])
    def test_first_failure_is_reported(self, text, profile, expected):
        with pytest.raises(qm.QuillmereConfigurationError) as raised:
            qm.Quillmere.check_toml(text, profile, context())
        assert message(raised) == expected

    def test_text_is_taken_as_given(self):
        # Only permission_request normalises line ends: a lone CR is invalid
        # TOML for the two others.
        text = "[profiles.p]\r# comment\n"
        for call in (lambda: qm.Quillmere.check_toml(text, "p", context()),
                     lambda: qm.Quillmere.profile_names(text)):
            with pytest.raises(qm.QuillmereConfigurationError) as raised:
                call()
            assert "carriage return without line feed" in message(raised)
        assert request("p", toml=text).tool_id() == "quillmere-python"

    def test_invalid_toml_reports_its_position(self):
        with pytest.raises(qm.QuillmereConfigurationError) as raised:
            qm.Quillmere.check_toml("default_profile = 'a'\ndefaults = 1\n[profiles.a]\n")
        assert message(raised).startswith("invalid TOML: TOML parse error at line 2, column 1\n")
        assert "unknown field `defaults`" in message(raised)

    def test_argument_errors(self):
        with pytest.raises(TypeError, match="argument 'context': 'str' object is not an instance"):
            qm.Quillmere.check_toml(CONFIG, "dev", "C:\\work")
        with pytest.raises(TypeError, match="argument 'profile_name'"):
            qm.Quillmere.check_toml(CONFIG, 1)

    def test_runs_alongside_other_threads(self):
        errors = []

        def check():
            try:
                for _ in range(20):
                    qm.Quillmere.check_toml(CONFIG, "dev", context())
                    with pytest.raises(qm.QuillmereConfigurationError):
                        qm.Quillmere.check_toml(CONFIG, "nope")
            except Exception as error:  # reported below
                errors.append(error)

        threads = [threading.Thread(target=check) for _ in range(6)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        assert errors == []


class TestPermissionRequest:
    def test_fixed_configuration_json_and_digest(self, system_root):
        made = qm.Quillmere.permission_request(SMALL, "tool", qm.RuntimeContext("C:\\work"))
        assert made.json() == SMALL_JSON
        assert made.digest() == hashlib.sha256(SMALL_JSON.encode()).hexdigest()
        assert made.digest() == made.grant_id().hex()
        assert json.loads(made.json())["capabilities"]["child_processes"] == [
            {"program": "C:\\tools\\tool.exe"}]

    def test_drive_root_follows_system_root(self, monkeypatch):
        rules = "[profiles.p]\n[[profiles.p.filesystem.rules]]\ntarget = 'root'\naccess = 'read'\n" \
                "[[profiles.p.filesystem.rules]]\ntarget = 'minimal'\naccess = 'read'\n"
        cases = [("C:\\Windows", None, ["C:\\", "C:\\Windows\\System32"]),
                 (None, None, ["D:\\", "D:\\Windows\\System32"]),
                 (None, "E:\\min", ["D:\\", "E:\\min"]),
                 # The parent of SystemRoot, not its drive; an unusable one
                 # (no parent, or a parent that is not absolute) is ignored.
                 ("E:\\OS\\Windows", None, ["E:\\OS", "E:\\OS\\Windows\\System32"]),
                 ("C:\\", None, ["D:\\", "D:\\Windows\\System32"]),
                 ("C:Windows", None, ["D:\\", "D:\\Windows\\System32"]),
                 ("Windows", "E:\\min", ["D:\\", "E:\\min"])]
        for system_root, minimal, expected in cases:
            if system_root is None:
                monkeypatch.delenv("SystemRoot", raising=False)
            else:
                monkeypatch.setenv("SystemRoot", system_root)
            made = qm.Quillmere.permission_request(rules, "p", context("D:\\repo", minimal))
            assert sorted(path for _, path in made.filesystem()) == expected

    def test_defaults_and_identity(self):
        made = request("dev", tool_id="other-tool", tool_version="1.2")
        body = json.loads(made.json())
        assert (made.tool_id(), made.tool_version(), made.platform()) == ("other-tool", "1.2", "windows")
        # The default manifest digest is that of the module's name, not of the tool id.
        assert body["manifest_digest"] == hashlib.sha256(b"quillmere-python").hexdigest()
        assert body["config_digest"] == hashlib.sha256(CONFIG.encode()).hexdigest()
        assert body["architecture"] == "x86_64"
        given = request("dev", manifest_digest="a" * 64, config_digest="b" * 64)
        assert json.loads(given.json())["manifest_digest"] == "a" * 64
        assert json.loads(given.json())["config_digest"] == "b" * 64
        # The default profile, by None or by the empty name.
        assert request(None).digest() == request("").digest() == request("dev").digest()

    def test_line_endings_do_not_change_the_request(self):
        crlf = CONFIG.replace("\n", "\r\n")
        assert request("dev", toml=crlf).digest() == request("dev").digest()
        lone_cr = CONFIG.replace("\n", "\r")
        assert request("dev", toml=lone_cr).json() == request("dev").json()
        # CRLF pairs first, then every other CR: CR CRLF is two line ends.
        mixed = "[profiles.p]\r\n# a\r# b\n\r\r\n\n\r"
        normalised = "[profiles.p]\n# a\n# b\n\n\n\n\n"
        made = request("p", toml=mixed)
        assert json.loads(made.json())["config_digest"] == hashlib.sha256(
            normalised.encode()).hexdigest()

    def test_command_program_is_a_child_process(self):
        assert json.loads(request("dev").json())["capabilities"]["child_processes"] == [
            {"program": "C:\\tools\\tool.exe"}]
        assert json.loads(request("bare").json())["capabilities"]["child_processes"] == []

    @pytest.mark.parametrize("arguments,expected", [
        ({"manifest_digest": "A" * 64}, "invalid permission request: invalid manifest digest"),
        ({"config_digest": "abc"}, "invalid permission request: invalid config digest"),
        ({"tool_id": " \t"}, "invalid permission request: invalid tool id"),
        ({"tool_version": ""}, "invalid permission request: invalid tool version"),
    ])
    def test_rejected_identity_is_a_configuration_error(self, arguments, expected):
        with pytest.raises(qm.QuillmereConfigurationError) as raised:
            request("dev", **arguments)
        assert not isinstance(raised.value, qm.QuillmerePermissionError)
        assert message(raised) == expected

    def test_configuration_errors(self):
        # The empty text is parsed, not refused as empty.
        with pytest.raises(qm.QuillmereConfigurationError) as raised:
            qm.Quillmere.permission_request("")
        assert message(raised) == "no default profile is configured"
        with pytest.raises(qm.QuillmereConfigurationError) as raised:
            request("nope")
        assert message(raised) == "unknown profile: nope"

    @pytest.mark.parametrize("arguments,name", [
        ({"tool_id": None}, "tool_id"),
        ({"tool_version": None}, "tool_version"),
        ({"manifest_digest": 1}, "manifest_digest"),
        ({"context": object()}, "context"),
        ({"profile_name": b"dev"}, "profile_name"),
    ])
    def test_argument_errors_name_the_argument(self, arguments, name):
        with pytest.raises(TypeError, match=f"argument '{name}'"):
            qm.Quillmere.permission_request(CONFIG, **arguments)

    def test_signature_shows_the_defaults_a_request_gets(self):
        parameters = inspect.signature(qm.Quillmere.permission_request).parameters
        made = request("dev")
        assert parameters["tool_id"].default == made.tool_id()
        assert parameters["tool_version"].default == made.tool_version()

    def test_text_signatures(self):
        assert qm.Quillmere.permission_request.__text_signature__ == (
            '(toml, profile_name=None, context=None, tool_id="quillmere-python", '
            'tool_version="0.5.0", manifest_digest=None, config_digest=None)')
        assert qm.Quillmere.check_toml.__text_signature__ == "(toml, profile_name=None, context=None)"
        assert qm.Quillmere.profile_names.__text_signature__ == "(toml)"


def windows_path(path):
    """The simulated machine's name of a host path."""
    return "Z:" + str(path).replace("/", "\\")


@pytest.fixture
def native_dir(tmp_path, monkeypatch):
    """A resource directory holding both programs, named by QUILLMERE_NATIVE_DIR."""
    directory = tmp_path / "native"
    directory.mkdir()
    for name in ("quillmere-windows-setup.exe", "quillmere-windows-command-runner.exe"):
        (directory / name).write_bytes(b"")
    monkeypatch.setenv("QUILLMERE_NATIVE_DIR", windows_path(directory))
    return directory


# Nothing is installed on the test machine, so a runtime that passes every
# other check stops at the backend.
NOT_INSTALLED = "native sandbox initialization failed: "

GATED = CONFIG + "\n[profiles.gated]\ninherits = ['dev']\n[profiles.gated.approval]\nmode = 'preflight'\n"


def grant_for(profile, toml=GATED, **arguments):
    return qm.PermissionApprover().approve(request(profile, toml, **arguments))


class TestFromToml:
    def test_resource_directory(self, tmp_path, monkeypatch):
        for value in ("native", ""):
            monkeypatch.setenv("QUILLMERE_NATIVE_DIR", value)
            with pytest.raises(qm.QuillmereConfigurationError) as raised:
                qm.Quillmere.from_toml(CONFIG, context=context())
            assert message(raised) == f"QUILLMERE_NATIVE_DIR must be absolute: {value}"
        directory = tmp_path / "partial"
        directory.mkdir()
        (directory / "quillmere-windows-command-runner.exe").mkdir()
        monkeypatch.setenv("QUILLMERE_NATIVE_DIR", windows_path(directory))
        # The setup program is looked for first; a directory is no program.
        for missing in ("quillmere-windows-setup.exe", "quillmere-windows-command-runner.exe"):
            with pytest.raises(qm.QuillmereInitializationError) as raised:
                qm.Quillmere.from_toml(CONFIG, context=context())
            assert message(raised) == (
                f"missing Quillmere native resource: {windows_path(directory / missing)}")
            (directory / "quillmere-windows-setup.exe").write_bytes(b"")

    def test_backend_creation_is_the_last_step(self, native_dir):
        for toml, profile, grant in ((CONFIG, None, None), (GATED, "gated", grant_for("gated"))):
            with pytest.raises(qm.QuillmereInitializationError) as raised:
                qm.Quillmere.from_toml(toml, profile, context(), grant)
            assert message(raised).startswith(NOT_INSTALLED)

    @pytest.mark.parametrize("toml,exception,text", [
        ("", qm.QuillmereConfigurationError, "TOML must not be empty"),
        # Not empty: judged by parsing and profile resolution.
        ("   ", qm.QuillmereConfigurationError, "no default profile is configured"),
        ("\r\n", qm.QuillmereConfigurationError, "no default profile is configured"),
    ])
    def test_text(self, native_dir, toml, exception, text):
        with pytest.raises(exception) as raised:
            qm.Quillmere.from_toml(toml, context=context())
        assert message(raised) == text

    def test_grants(self, native_dir):
        closed = grant_for("gated")
        closed.close()
        # A closed grant is refused even where the profile ignores grants.
        with pytest.raises(qm.QuillmerePermissionError) as raised:
            qm.Quillmere.from_toml(CONFIG, context=context(), grant=closed)
        assert message(raised) == "Quillmere permission grant is closed"
        closed_request = request("gated", GATED)
        closed_request.close()
        with pytest.raises(qm.QuillmerePermissionError) as raised:
            qm.Quillmere.from_toml(CONFIG, context=context(), request=closed_request)
        assert message(raised) == "Quillmere permission request is closed"

        cases = [
            # No grant, even with its request.
            ({"request": request("gated", GATED)},
             "preflight approval is required; call permission_request and pass its trusted grant"),
            # A grant of another configuration text or another profile.
            ({"grant": grant_for("gated", GATED + "\n# edited\n")},
             "permission grant does not match the preflight request"),
            ({"grant": grant_for("bare")}, "permission grant does not match the preflight request"),
        ]
        for arguments, text in cases:
            with pytest.raises(qm.QuillmerePermissionError) as raised:
                qm.Quillmere.from_toml(GATED, "gated", context(), **arguments)
            assert message(raised) == text

    @pytest.mark.parametrize("arguments,name", [
        ({"toml": b"x"}, "toml"),
        ({"toml": CONFIG, "profile_name": 1}, "profile_name"),
        ({"toml": CONFIG, "context": "C:\\work"}, "context"),
        ({"toml": CONFIG, "grant": object()}, "grant"),
        ({"toml": CONFIG, "request": object()}, "request"),
    ])
    def test_argument_errors_name_the_argument(self, arguments, name):
        with pytest.raises(TypeError, match=f"argument '{name}'"):
            qm.Quillmere.from_toml(**arguments)


class TestFromTomlFile:
    def test_file_errors(self, native_dir, tmp_path):
        with pytest.raises(qm.QuillmereConfigurationError) as raised:
            qm.Quillmere.from_toml_file("sandbox.toml")
        assert message(raised) == "file must be absolute: sandbox.toml"
        (tmp_path / "latin1.toml").write_bytes("# caf\xe9\n".encode("latin-1"))
        for name, text in (("missing.toml", "The system cannot find the file specified. (os error 2)"),
                           ("latin1.toml", "stream did not contain valid UTF-8")):
            with pytest.raises(qm.QuillmereConfigurationError) as raised:
                qm.Quillmere.from_toml_file(windows_path(tmp_path / name))
            assert message(raised) == text

    def test_relative_roots_resolve_against_the_file(self, native_dir, tmp_path):
        file = tmp_path / "cfg" / "sandbox.toml"
        file.parent.mkdir()
        file.write_bytes(GATED.replace("'C:\\work'", "'src'").encode())
        toml = file.read_text()
        here = grant_for("gated", toml, context=context(windows_path(file.parent)))
        work = grant_for("gated", toml, context=context())
        # Without a context the file's directory is the current directory;
        # a pathlib path names the file as well as a str.
        for path in (windows_path(file), pathlib.PureWindowsPath(windows_path(file))):
            with pytest.raises(qm.QuillmereInitializationError):
                qm.Quillmere.from_toml_file(path, "gated", grant=here)
        with pytest.raises(qm.QuillmerePermissionError):
            qm.Quillmere.from_toml_file(windows_path(file), "gated", grant=work)
        # A context given is used instead.
        with pytest.raises(qm.QuillmereInitializationError):
            qm.Quillmere.from_toml_file(windows_path(file), "gated", context(), work)


def test_runtime_text_signatures():
    runtime = qm.Quillmere
    assert runtime.from_toml.__text_signature__ == (
        "(toml, profile_name=None, context=None, grant=None, request=None)")
    assert runtime.from_toml_file.__text_signature__ == (
        "(file, profile_name=None, context=None, grant=None, request=None)")
    assert runtime.launch.__text_signature__ == "($self, argv=None)"
    assert runtime.close.__doc__ == (
        "Releases the runtime handle. Existing process objects remain owned by\n"
        "their own native child boundary.")
    assert runtime.__exit__.__text_signature__ == "($self, _ty, _value, _traceback)"
