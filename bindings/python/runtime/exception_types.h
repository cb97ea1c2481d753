// The module's exception types, declared once for the module (which
// creates them) and the typed stub (which lists them).
#pragma once

// The exception types in registration order, one row each: the name, the
// base (Exception: Python's built-in one), and the docstring.
#define QM_PYTHON_EXCEPTION_TYPES(X)                                                           \
  X(QuillmereError, Exception, "Base class for errors raised by Quillmere.")                   \
  X(QuillmereConfigurationError, QuillmereError,                                               \
    "The TOML configuration or runtime context is invalid.")                                   \
  X(QuillmereInitializationError, QuillmereError,                                              \
    "The native Quillmere backend could not be initialized.")                                  \
  X(QuillmereLaunchError, QuillmereError, "The native sandbox process could not be launched.") \
  X(QuillmerePermissionError, QuillmereError,                                                  \
    "The trusted preflight grant was missing, invalid, expired, or insufficient.")             \
  X(QuillmereStoreError, QuillmerePermissionError,                                             \
    "The host-owned permission store could not complete the requested operation.")             \
  X(QuillmereStorePathError, QuillmereStoreError,                                              \
    "The persistent permission store path is invalid.")                                        \
  X(QuillmereGrantNotFoundError, QuillmereStoreError,                                          \
    "The requested persistent permission grant was not found.")                                \
  X(QuillmereListingSnapshotExpiredError, QuillmereStoreError,                                 \
    "The permission listing changed before the next page was requested.")                      \
  X(QuillmereInvalidGrantIdError, QuillmereStoreError,                                         \
    "The persistent permission grant ID is invalid.")                                          \
  X(QuillmereInvalidCursorError, QuillmereStoreError,                                          \
    "The persistent permission listing cursor is invalid.")                                    \
  X(QuillmereInvalidPageSizeError, QuillmereStoreError,                                        \
    "The persistent permission page size is invalid.")                                         \
  X(QuillmereStoreLockedError, QuillmereStoreError,                                            \
    "The persistent permission store lock could not be acquired.")                             \
  X(QuillmereStoreReadError, QuillmereStoreError,                                              \
    "The persistent permission store could not be read.")                                      \
  X(QuillmereStoreWriteError, QuillmereStoreError,                                             \
    "The persistent permission store could not be written.")                                   \
  X(QuillmereStoreFormatError, QuillmereStoreError,                                            \
    "The persistent permission store has an invalid format.")                                  \
  X(QuillmereProcessError, QuillmereError, "A sandbox process lifecycle operation failed.")    \
  X(QuillmereStreamError, QuillmereError, "A sandbox standard stream operation failed.")       \
  X(QuillmereWindowsSetupError, QuillmereError,                                                \
    "Windows setup provisioning or verification failed.")                                      \
  X(UnsupportedPlatformError, QuillmereError,                                                  \
    "The requested Quillmere operation is unavailable on this platform.")
