"""A host's approval flow, end to end, without launching anything.

Checks the sample configuration, prints the permission request of its
profile (JSON and digest), approves it as a persistent grant, keeps the
grant in a grant store under a temporary directory, lists the store and
revokes the grant.

    python3 examples/approve.py [config.toml [profile]]
"""

import os
import pathlib
import sys
import tempfile

from quillmere._quillmere import (
    GrantId,
    PermissionApprover,
    PermissionStore,
    Quillmere,
    QuillmereError,
    RuntimeContext,
)

HERE = pathlib.Path(__file__).resolve().parent


def native_path(path: pathlib.Path) -> str:
    """The path as the module sees it: on Windows the path itself; elsewhere
    the platform layer shows host paths below Z:\\."""
    if os.name == "nt":
        return str(path)
    return "Z:" + str(path).replace("/", "\\")


def main() -> int:
    config_file = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else HERE / "sample.toml"
    profile = sys.argv[2] if len(sys.argv) > 2 else None
    toml = config_file.read_text(encoding="utf-8")
    context = RuntimeContext()  # the current directory, the default minimal path

    print("profiles:", ", ".join(Quillmere.profile_names(toml)))
    Quillmere.check_toml(toml, profile, context)
    print("configuration checked")

    with Quillmere.permission_request(toml, profile, context) as request:
        print("request:", request.json())
        print("digest: ", request.digest())

        # The trusted part of the host decides; here it approves everything.
        grant = PermissionApprover().approve(request, scope="persistent")
        print("grant:  ", grant.scope(), "for", grant.request_digest())

        with tempfile.TemporaryDirectory(prefix="quillmere-grants-") as directory:
            store_path = native_path(pathlib.Path(directory) / "grants.json")
            with PermissionStore(store_path) as store:
                store.put(grant, request)
                print("stored in", store.path())
                found = store.get(request)
                assert found is not None and found.request_digest() == request.digest()

                page = store.list_page(page_size=10)
                for entry in page.entries:
                    print(f"  {entry.id} {entry.tool_id} {entry.tool_version} "
                          f"{entry.platform}/{entry.architecture} {entry.scope} "
                          f"issued {entry.issued_at} expires {entry.expires_at}")

                result = store.revoke(GrantId.from_hex(request.grant_id().hex()))
                print("revoke: ", result)
                print("left:   ", len(store.list_page().entries), "grants")
                assert store.get(request) is None
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except QuillmereError as error:
        print(f"{type(error).__name__}: {error}", file=sys.stderr)
        sys.exit(1)
