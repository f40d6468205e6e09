"""Exceptions of the binding. Each carries the library's result code and, where the library
has one, its error text. They also derive from the built-in exceptions Python code expects for
the same trouble: a start that the system refused is an OSError (PermissionError, FileNotFoundError,
... as open() raises them), an unknown model a ValueError, a library that cannot be loaded an
OSError."""

import os
from typing import Dict, Optional, Type


class TolvaBadgeError(Exception):
    """A call into the library failed. `code` is the export's result code (or None), `text` the
    library's own error text (or None); str() gives a message with both."""

    def __init__(self, message: str, code: Optional[int] = None, text: Optional[str] = None) -> None:
        super().__init__(message)
        self.code = code
        self.text = text

    def __str__(self) -> str:
        return str(self.args[0]) if self.args else ""


class LibraryNotFoundError(TolvaBadgeError, OSError):
    """The shared libraries could not be loaded (not installed, or not on the loader's path)."""


class UnknownModelError(TolvaBadgeError, ValueError):
    """No driver of the library has this model name (`models()` lists the names)."""


class ReaderStartError(TolvaBadgeError, OSError):
    """The reader could not be started. `reason` is the library's text of what ended the start
    (also in `text` and in the message), `errno` the system's error number when the system refused
    something (the port's device could not be opened), else None.

    A start refused by the system is raised as a subclass that is also the matching OSError
    subclass, as open() would raise it: PermissionError for EACCES, FileNotFoundError for ENOENT,
    and so on; `strerror` and `filename` (the port) are set then."""

    def __init__(
        self,
        message: str,
        code: Optional[int] = None,
        reason: Optional[str] = None,
        errno: Optional[int] = None,
        port: Optional[str] = None,
    ) -> None:
        super().__init__(message, code=code, text=reason)
        self.reason = reason
        self.errno = errno
        self.strerror = os.strerror(errno) if errno else None
        self.filename = port if errno else None

    @staticmethod
    def for_errno(errno: Optional[int]) -> Type["ReaderStartError"]:
        """The class to raise for a start that failed with this system error number."""
        if not errno:
            return ReaderStartError
        builtin = type(OSError(errno, os.strerror(errno)))
        if builtin is OSError:
            return ReaderStartError
        cls = _start_error_classes.get(builtin)
        if cls is None:
            cls = type(
                "ReaderStartError",
                (ReaderStartError, builtin),
                {"__doc__": "A ReaderStartError that is also a %s." % builtin.__name__, "__module__": __name__},
            )
            _start_error_classes[builtin] = cls
        return cls


_start_error_classes: Dict[type, Type[ReaderStartError]] = {}


class ReaderClosedError(TolvaBadgeError):
    """The reader has been stopped."""
