"""PermissionApprover and PermissionGrant."""

import pytest

import quillmere._quillmere as qm
from quillmere_testing import message, request


class TestPermissionApprover:
    def test_default_is_a_session_grant_of_the_whole_request(self):
        made = request("dev")
        grant = qm.PermissionApprover().approve(made)
        assert (grant.scope(), grant.expires_at()) == ("session", None)
        assert grant.request_digest() == made.digest()

    @pytest.mark.parametrize("scope", ["launch", "session", "persistent"])
    def test_scopes(self, scope):
        grant = qm.PermissionApprover().approve(request("dev"), scope, 4102444800)
        assert (grant.scope(), grant.expires_at()) == (scope, 4102444800)

    def test_expiry_limits(self):
        approver = qm.PermissionApprover()
        assert approver.approve(request("dev"), expires_at=1).expires_at() == 1  # past: accepted
        assert approver.approve(request("dev"), expires_at=2**64 - 1).expires_at() == 2**64 - 1
        with pytest.raises(qm.QuillmerePermissionError) as raised:
            approver.approve(request("dev"), expires_at=0)
        assert message(raised) == "grant expiration must be a non-zero Unix timestamp"
        for value in (-1, 2**64):
            with pytest.raises(OverflowError, match=r"^argument 'expires_at': "):
                approver.approve(request("dev"), expires_at=value)

    @pytest.mark.parametrize("scope", ["Session", " session", "", "forever"])
    def test_invalid_scope(self, scope):
        with pytest.raises(qm.QuillmerePermissionError) as raised:
            qm.PermissionApprover().approve(request("dev"), scope)
        assert message(raised) == f"invalid permission scope: {scope}"

    def test_scope_is_checked_before_the_request_is_open(self):
        closed = request("dev")
        closed.close()
        with pytest.raises(qm.QuillmerePermissionError) as raised:
            qm.PermissionApprover().approve(closed, "Session")
        assert message(raised) == "invalid permission scope: Session"
        # The open check comes before the grant is issued.
        for arguments in ((), ("launch", 0)):
            with pytest.raises(qm.QuillmerePermissionError) as raised:
                qm.PermissionApprover().approve(closed, *arguments)
            assert message(raised) == "Quillmere permission request is closed"

    @pytest.mark.parametrize("arguments,pattern", [
        ((None,), r"argument 'request': 'None' is not an instance of 'PermissionRequest'"),
        (("{}",), r"argument 'request': 'str' object is not an instance of 'PermissionRequest'"),
        (("REQUEST", None), r"argument 'scope'"),
        (("REQUEST", "session", "1"), r"argument 'expires_at'"),
        # Every argument is converted before the scope is parsed.
        (("REQUEST", "Session", -1), None),
        (("REQUEST", "Session", "1"), r"argument 'expires_at'"),
    ])
    def test_argument_errors(self, arguments, pattern):
        made = request("dev")
        arguments = tuple(made if value == "REQUEST" else value for value in arguments)
        with pytest.raises(OverflowError if pattern is None else TypeError, match=pattern):
            qm.PermissionApprover().approve(*arguments)

    def test_constructor_takes_no_arguments(self):
        with pytest.raises(TypeError):
            qm.PermissionApprover(1)
        assert qm.PermissionApprover.approve.__text_signature__ == (
            '($self, request, scope="session", expires_at=None)')


class TestPermissionGrant:
    @pytest.mark.parametrize("method", ["request_digest", "scope", "expires_at"])
    def test_closed_grant_fails_closed(self, method):
        grant = qm.PermissionApprover().approve(request("dev"))
        with grant:
            pass
        with pytest.raises(qm.QuillmerePermissionError) as raised:
            getattr(grant, method)()
        assert message(raised) == "Quillmere permission grant is closed"
        grant.close()

    def test_closing_the_request_keeps_the_grant(self):
        made = request("dev")
        grant = qm.PermissionApprover().approve(made)
        made.close()
        assert grant.request_digest() == request("dev").digest()

    def test_not_constructible_from_python(self):
        with pytest.raises(TypeError):
            qm.PermissionGrant()
