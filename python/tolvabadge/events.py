"""What a reader reports: notification codes, card states, and the event objects."""

import enum
from dataclasses import dataclass
from typing import List, Optional, Union


class Notification(enum.IntEnum):
    """Notification codes (the callback's code, a host message's WParam)."""

    BAD_CRC = 1
    BAD_INSERT = 3
    CARD_STATUS = 4
    READ_FAILED = 5
    ERROR = 6
    CARD_READ = 7
    RESTORED = 8
    TIMEOUT = 9
    WRITTEN = 10


class CardStatus(enum.IntEnum):
    """A card's status in the device: not known yet, none, inserted, partly inserted."""

    UNKNOWN = 0
    ABSENT = 1
    INSERTED = 2
    PARTLY_INSERTED = 3


class Coercivity(enum.IntEnum):
    """The coercivity of a magnetic card: low (loco) or high (hico)."""

    LOW = 0
    HIGH = 1


TRACK_SEPARATOR = "\r"


@dataclass(frozen=True)
class Event:
    """One notification of a reader.

    kind    the Notification (a plain int for a code this binding does not know)
    param   the notification's parameter: the new card status for CARD_STATUS, the reader's
            handle otherwise
    data    CARD_READ: the card data, several tracks joined by a carriage return
    error   ERROR: the library's error text
    """

    kind: Union[Notification, int]
    param: int
    data: Optional[str] = None
    error: Optional[str] = None

    @property
    def status(self) -> Optional[CardStatus]:
        """CARD_STATUS: the new card status."""
        if self.kind != Notification.CARD_STATUS:
            return None
        try:
            return CardStatus(self.param)
        except ValueError:
            return None

    @property
    def tracks(self) -> List[str]:
        """CARD_READ: the card data split into its tracks (empty without data)."""
        return self.data.split(TRACK_SEPARATOR) if self.data is not None else []

    def __str__(self) -> str:
        name = self.kind.name if isinstance(self.kind, Notification) else "code %d" % self.kind
        if self.data is not None:
            return "%s %r" % (name, self.data)
        if self.error is not None:
            return "%s: %s" % (name, self.error)
        if self.status is not None:
            return "%s %s" % (name, self.status.name)
        return name


def make_kind(code: int) -> Union[Notification, int]:
    """The Notification of a code, or the code itself when this binding does not know it."""
    try:
        return Notification(code)
    except ValueError:
        return code
