"""The module's contents, its classes' flags and the exception tree."""

import importlib.util
import os
import subprocess
import sys
import textwrap
import threading

import pytest

import quillmere._quillmere as qm
from quillmere_testing import FREE_THREADED

CLASSES = [
    ("Quillmere", "A reusable resolved Quillmere runtime."),
    ("RuntimeContext", "Runtime paths deliberately supplied by the host application."),
    ("SandboxProcess", "A launched sandbox process and its detached standard streams."),
    ("ProcessResult", "The result of a completed sandbox process."),
    ("WindowsSetup", "Explicit Windows setup operations."),
    ("PermissionRequest", "A structured, non-authoritative permission request for one launch plan."),
    ("LocalIpcEndpoint", "One typed local-IPC endpoint requested by a preflight plan."),
    ("GrantId", "Stable identity of one exact permission request."),
    ("GrantPageCursor", "Opaque cursor for one permission-store snapshot."),
    ("GrantSummary", "Safe metadata for one persistent permission grant."),
    ("GrantPage", "One bounded page of persistent-grant metadata."),
    ("RevokeResult", "Result of removing one persistent grant."),
    ("PermissionGrant", "An opaque trusted-host approval for a permission request."),
    ("PermissionApprover", "Trusted host capability that can issue an opaque grant."),
    ("PermissionStore", "Host-owned persistent permission grant store."),
]

# The classes whose instances only the module's own methods make.
NOT_INSTANTIABLE = [name for name, _ in CLASSES
                    if name not in ("RuntimeContext", "PermissionApprover", "PermissionStore")]

EXCEPTIONS = [
    ("QuillmereError", "Exception", "Base class for errors raised by Quillmere."),
    ("QuillmereConfigurationError", "QuillmereError",
     "The TOML configuration or runtime context is invalid."),
    ("QuillmereInitializationError", "QuillmereError",
     "The native Quillmere backend could not be initialized."),
    ("QuillmereLaunchError", "QuillmereError", "The native sandbox process could not be launched."),
    ("QuillmerePermissionError", "QuillmereError",
     "The trusted preflight grant was missing, invalid, expired, or insufficient."),
    ("QuillmereStoreError", "QuillmerePermissionError",
     "The host-owned permission store could not complete the requested operation."),
    ("QuillmereStorePathError", "QuillmereStoreError",
     "The persistent permission store path is invalid."),
    ("QuillmereGrantNotFoundError", "QuillmereStoreError",
     "The requested persistent permission grant was not found."),
    ("QuillmereListingSnapshotExpiredError", "QuillmereStoreError",
     "The permission listing changed before the next page was requested."),
    ("QuillmereInvalidGrantIdError", "QuillmereStoreError",
     "The persistent permission grant ID is invalid."),
    ("QuillmereInvalidCursorError", "QuillmereStoreError",
     "The persistent permission listing cursor is invalid."),
    ("QuillmereInvalidPageSizeError", "QuillmereStoreError",
     "The persistent permission page size is invalid."),
    ("QuillmereStoreLockedError", "QuillmereStoreError",
     "The persistent permission store lock could not be acquired."),
    ("QuillmereStoreReadError", "QuillmereStoreError",
     "The persistent permission store could not be read."),
    ("QuillmereStoreWriteError", "QuillmereStoreError",
     "The persistent permission store could not be written."),
    ("QuillmereStoreFormatError", "QuillmereStoreError",
     "The persistent permission store has an invalid format."),
    ("QuillmereProcessError", "QuillmereError", "A sandbox process lifecycle operation failed."),
    ("QuillmereStreamError", "QuillmereError", "A sandbox standard stream operation failed."),
    ("QuillmereWindowsSetupError", "QuillmereError",
     "Windows setup provisioning or verification failed."),
    ("UnsupportedPlatformError", "QuillmereError",
     "The requested Quillmere operation is unavailable on this platform."),
]


class TestModule:
    def test_identity(self):
        assert qm.__name__ == "quillmere._quillmere"
        assert qm.__doc__ == "Registers the extension module and its structured errors."

    def test_all_lists_everything_in_registration_order(self):
        expected = ([name for name, _ in CLASSES] + ["native_target"]
                    + [name for name, _, _ in EXCEPTIONS])
        assert qm.__all__ == expected
        for name in expected:
            assert hasattr(qm, name)

    def test_native_target(self):
        assert qm.native_target() == "windows-x86_64"
        assert qm.native_target.__text_signature__ == "()"
        assert qm.Quillmere.native_target() == "windows-x86_64"
        assert qm.Quillmere.native_target.__text_signature__ == "()"
        with pytest.raises(TypeError):
            qm.native_target(1)

    def test_types_are_process_wide(self):
        # A second module object from the same library gets the same types.
        spec = importlib.util.find_spec("quillmere._quillmere")
        again = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(again)
        assert again is not qm
        for name in qm.__all__:
            if name != "native_target":
                assert getattr(again, name) is getattr(qm, name)

    def test_concurrent_first_loads_agree(self):
        # Loading the module from several threads at once: every thread sees
        # the same type objects.
        results, errors = [], []

        def load():
            try:
                spec = importlib.util.find_spec("quillmere._quillmere")
                module = importlib.util.module_from_spec(spec)
                spec.loader.exec_module(module)
                results.append((module.QuillmereStoreLockedError, module.GrantId))
            except Exception as error:  # reported below
                errors.append(error)

        threads = [threading.Thread(target=load) for _ in range(8)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
        assert errors == []
        assert set(results) == {(qm.QuillmereStoreLockedError, qm.GrantId)}

    @pytest.mark.skipif(not FREE_THREADED, reason="the interpreter has a GIL to keep")
    def test_the_imports_leave_the_gil_disabled(self, probe):
        # A module that does not declare it needs no GIL turns it on for the
        # whole process: here the module and the probe are loaded, and a fresh
        # process loads the module first (PYTHON_GIL unset, which would
        # override the declaration).
        assert not sys._is_gil_enabled()
        environment = {k: v for k, v in os.environ.items() if k != "PYTHON_GIL"}
        done = subprocess.run(
            [sys.executable, "-c", "import sys, quillmere._quillmere; print(sys._is_gil_enabled())"],
            capture_output=True, text=True, env=environment)
        assert (done.returncode, done.stdout) == (0, "False\n"), done.stderr

    def test_a_subinterpreter_import_is_refused(self):
        # In a fresh process, so that the subinterpreter comes first once.
        # _testcapi's subinterpreter shares the main one's settings, so the
        # import reaches the module (an isolated one refuses every module
        # without per-interpreter support before it runs).
        pytest.importorskip("_testcapi")
        inner = textwrap.dedent("""
            import os, sys
            sys.path[:] = PATH
            try:
                import quillmere._quillmere
                outcome = "loaded"
            except ImportError as error:
                outcome = type(error).__name__ + ": " + str(error)
            os.write(FD, (outcome + "\\n").encode())
        """)
        outer = textwrap.dedent("""
            import os, sys, _testcapi
            read_end, write_end = os.pipe()
            code = (sys.argv[1].replace("PATH", repr(sys.path))
                    .replace("FD", str(write_end)))
            assert _testcapi.run_in_subinterp(code) == 0
            import quillmere._quillmere as qm
            os.write(write_end, (qm.GrantId.__name__ + "\\n").encode())
            assert _testcapi.run_in_subinterp(code) == 0
            os.close(write_end)
            print(os.read(read_end, 4096).decode(), end="")
        """)
        done = subprocess.run([sys.executable, "-c", outer, inner], capture_output=True,
                              text=True)
        assert done.returncode == 0, done.stderr
        refusal = "ImportError: quillmere._quillmere loads only in the main interpreter"
        assert done.stdout.splitlines() == [refusal, "GrantId", refusal]


class TestClasses:
    @pytest.mark.parametrize("name,doc", CLASSES)
    def test_name_module_and_doc(self, name, doc):
        cls = getattr(qm, name)
        assert cls.__name__ == name
        assert cls.__qualname__ == name
        assert cls.__module__ == "quillmere._quillmere"
        assert cls.__doc__ == doc
        assert cls.__bases__ == (object,)

    @pytest.mark.parametrize("name,signature", [
        ("RuntimeContext", "(current_directory=None, minimal_path=None)"),
        ("PermissionApprover", "()"),
        ("PermissionStore", "(path)"),
    ])
    def test_constructor_signatures(self, name, signature):
        assert getattr(qm, name).__text_signature__ == signature

    @pytest.mark.parametrize("name", NOT_INSTANTIABLE)
    def test_cannot_be_instantiated(self, name):
        with pytest.raises(TypeError):
            getattr(qm, name)()

    @pytest.mark.parametrize("name", [name for name, _ in CLASSES])
    def test_cannot_be_subclassed(self, name):
        with pytest.raises(TypeError):
            type("Sub", (getattr(qm, name),), {})

    @pytest.mark.parametrize("name", [name for name, _ in CLASSES])
    def test_instances_have_no_dict_or_weak_references(self, name):
        cls = getattr(qm, name)
        assert cls.__dictoffset__ == 0
        assert cls.__weakrefoffset__ == 0
        assert "__dict__" not in dir(cls)
        assert cls.__eq__ is object.__eq__
        assert cls.__hash__ is object.__hash__
        assert cls.__repr__ is object.__repr__


class TestExceptions:
    @pytest.mark.parametrize("name,base,doc", EXCEPTIONS)
    def test_tree_names_and_docs(self, name, base, doc):
        cls = getattr(qm, name)
        expected_base = Exception if base == "Exception" else getattr(qm, base)
        assert cls.__bases__ == (expected_base,)
        assert cls.__module__ == "quillmere._quillmere"
        assert cls.__name__ == name
        assert cls.__qualname__ == name
        assert cls.__doc__ == doc

    def test_store_errors_are_permission_errors(self):
        assert issubclass(qm.QuillmereStoreLockedError, qm.QuillmerePermissionError)
        assert issubclass(qm.UnsupportedPlatformError, qm.QuillmereError)
        assert not issubclass(qm.QuillmereProcessError, qm.QuillmerePermissionError)
        store = [name for name, base, _ in EXCEPTIONS if base == "QuillmereStoreError"]
        assert len(store) == 10
        for name in store:
            with pytest.raises(qm.QuillmerePermissionError):
                raise getattr(qm, name)("x")

    def test_exceptions_can_be_subclassed_and_add_no_attributes(self):
        class Mine(qm.QuillmereError):
            pass

        error = Mine("message")
        assert isinstance(error, qm.QuillmereError)
        assert error.args == ("message",)
        assert str(error) == "message"
        assert set(vars(qm.QuillmereStoreError)) <= {"__module__", "__doc__", "__weakref__"}
