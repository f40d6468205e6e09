"""Exceptions of the binding. Each carries the library's result code and, where the library
has one, its error text."""


class TolvaBadgeError(Exception):
    """A call into the library failed. `code` is the export's result code (or None), `text` the
    library's own error text (or None); str() gives a message with both."""

    def __init__(self, message, code=None, text=None):
        super().__init__(message)
        self.code = code
        self.text = text


class LibraryNotFoundError(TolvaBadgeError):
    """The shared libraries could not be loaded."""


class UnknownModelError(TolvaBadgeError):
    """No driver of the library has this model name."""


class ReaderStartError(TolvaBadgeError):
    """The reader could not be started (typically its port could not be opened)."""


class ReaderClosedError(TolvaBadgeError):
    """The reader has been stopped."""
