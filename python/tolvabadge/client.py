"""A client of the reader service tolvabadged: the machine's readers, their events and commands
over the daemon's Unix socket or its WebSocket, with resumption after a dropped connection.

    import tolvabadge

    with tolvabadge.Client() as client:            # /run/tolvabadge/tolvabadged.sock
        for event in client:
            if isinstance(event, tolvabadge.ServiceEvent) and event.kind == "card":
                print(event.reader, event.masked)
            elif isinstance(event, tolvabadge.Gap):
                print("missed", event.missed, "events")

Client blocks; AsyncClient is the same for asyncio (`async with`, `async for`, `await
client.claim(...)`). Neither needs the TolvaBadge libraries: only the daemon runs readers.

Resumption: the client remembers the daemon's boot id and the sequence number of the last event
it received. When the connection drops, it connects again (every 0.1 s at first, then up to
every 5 s, until closed) and says hello with them: the daemon sends exactly the events it
missed, or a Gap first when its journal no longer holds them or the daemon was restarted. No
event comes twice, none is lost unless a Gap says so. A command in flight when the connection
drops raises ConnectionLostError (the daemon may or may not have done it); claims the client
held are claimed again, and a reader whose claim could not be renewed is reported as ClaimLost.
`resume=(boot, after)` continues a session of an earlier process (`client.boot` and the `seq`
of the last event it handled).

Connecting to `ws://HOST:PORT/ws` needs the websockets module (Debian's python3-websockets).
The daemon takes a WebSocket only with an allowed Origin: the default is its own page's
(`http://HOST:PORT`), which has the read right; give `origin=` of a configured origin for more.
Local programs are better served by the Unix socket, where the daemon knows the user.
"""

import asyncio
import collections
import itertools
import json
import os
from dataclasses import dataclass
from typing import Any, AsyncIterator, Deque, Dict, Iterator, List, Optional, Sequence, Set, Tuple, Union
from urllib.parse import urlsplit, urlunsplit

from .errors import TolvaBadgeError
from .events import Coercivity

DEFAULT_SOCKET = "/run/tolvabadge/tolvabadged.sock"
PROTOCOL_VERSION = 1

# The daemon closes a connection whose line or frame exceeds this (the newline not counted).
MAX_COMMAND_BYTES = 65536
# The largest message taken from the daemon: a list of thousands of readers fits.
_MAX_MESSAGE = 16 * 1024 * 1024
# Reconnection: the first retry, then doubling up to this.
_RETRY_FIRST = 0.1
_RETRY_MAX = 5.0
# Fields of an event message that are not the kind's own.
_EVENT_KEYS = ("type", "boot", "seq", "reader", "kind", "time")


class ClientError(TolvaBadgeError):
    """The reader service refused a command or a connection.

    `code` is the protocol's error code: `claimed`, `forbidden`, `no_such_reader`, `not_running`,
    `bad_field`, `library` (the library refused: `text` is its own error text), ... as the
    service's documentation lists them; `refused` when the daemon turned a WebSocket away before
    the upgrade; `protocol` when the daemon's answer could not be understood. `text` is the
    daemon's message for a person."""

    def __init__(self, message: str, code: str, text: Optional[str] = None) -> None:
        super().__init__(message, text=text)
        self.code = code  # type: ignore[assignment]  # the protocol's codes are names


class ConnectionLostError(ClientError, ConnectionError):
    """The connection to the service ended: before the result of a command (which the daemon
    may or may not have done), or for good (a client made with reconnect=False, or closed).
    `code` is `disconnected`."""

    def __init__(self, message: str) -> None:
        super().__init__(message, "disconnected")


@dataclass(frozen=True)
class ReaderInfo:
    """A reader of the service as the client sees it.

    id, model, port   as configured
    running           the reader is started
    answering         its device answers
    card_status       'unknown', 'absent', 'inserted' or 'partly_inserted'
    track             the working track code (None when not running)
    coercivity        'low' or 'high' (None when not running)
    writer            the model writes cards
    claimed           some client holds the reader's control lease
    error             why the reader is not running, else ''
    rights            this client's rights on it: 'read', 'card_data', 'control', 'admin'
    """

    id: str
    model: str = ""
    port: str = ""
    running: bool = False
    answering: bool = False
    card_status: str = "unknown"
    track: Optional[int] = None
    coercivity: Optional[str] = None
    writer: bool = False
    claimed: bool = False
    error: str = ""
    rights: Tuple[str, ...] = ()


@dataclass(frozen=True)
class ServiceEvent:
    """One event of a reader, numbered by the daemon.

    boot     the daemon start it belongs to
    seq      its number within that boot (1, 2, ...)
    reader   the reader's id
    kind     'card', 'card_status', 'error', 'timeout', 'restored', 'written', 'bad_read',
             'bad_crc', 'bad_insert', 'device_error', 'started', 'stopped', 'start_failed'
    time     when the daemon received it (ISO 8601, UTC)
    fields   the kind's own fields (masked, token, tracks, status, text, reason, ...)
    """

    boot: str
    seq: int
    reader: str
    kind: str
    time: str
    fields: Dict[str, Any]

    def _text_field(self, name: str) -> Optional[str]:
        value = self.fields.get(name)
        return value if isinstance(value, str) else None

    @property
    def masked(self) -> Optional[str]:
        """card: the card number with all but its first 6 and last 4 digits replaced by '*'."""
        return self._text_field("masked")

    @property
    def token(self) -> Optional[str]:
        """card: the card's token on this machine (64 hex digits, the same for the same card)."""
        return self._text_field("token")

    @property
    def tracks(self) -> Optional[str]:
        """card: the raw card data, tracks joined by a carriage return; None without the
        card_data right."""
        return self._text_field("tracks")

    @property
    def status(self) -> Optional[str]:
        """card_status: the new card status ('absent', 'inserted', ...)."""
        return self._text_field("status")

    @property
    def text(self) -> Optional[str]:
        """error and device_error: the library's error text."""
        return self._text_field("text")

    def __str__(self) -> str:
        detail = self.masked or self.status or self.text or self._text_field("reason") or ""
        return ("%s #%d %s %s" % (self.reader, self.seq, self.kind, detail)).rstrip()


@dataclass(frozen=True)
class Gap:
    """Events the client cannot have: numbers `first` to `last` (inclusive) of boot `boot`.
    `reason` is 'journal' (the daemon's journal no longer holds them) or 'boot' (the daemon was
    restarted: what the client missed of the earlier boot is lost; `last` is `first` - 1 when
    nothing of the new boot is missing)."""

    boot: str
    first: int
    last: int
    reason: str

    @property
    def missed(self) -> int:
        """How many events of this boot are missing (0 for a restart that lost none of it)."""
        return max(0, self.last - self.first + 1)


@dataclass(frozen=True)
class ReaderChange:
    """A reader's state changed (running, answering, card status, track, coercivity, claim,
    error); only from a client made with reader_changes=True."""

    reader: ReaderInfo


@dataclass(frozen=True)
class ClaimLost:
    """A claim this client held ended with its connection and could not be renewed after the
    reconnection: `code` and `text` say why (another client claimed the reader, ...)."""

    reader: str
    code: str
    text: str


Message = Union[ServiceEvent, Gap, ReaderChange, ClaimLost]


class _ProtocolError(Exception):
    """The daemon sent something this client cannot read: the connection is dropped."""


def _reader_info(value: Any) -> ReaderInfo:
    if not isinstance(value, dict) or not isinstance(value.get("id"), str):
        raise _ProtocolError("a reader object without its id: %r" % (value,))
    known = {name: value[name] for name in ReaderInfo.__dataclass_fields__ if name in value}
    known["rights"] = tuple(value.get("rights") or ())
    return ReaderInfo(**known)


def _event(message: Dict[str, Any]) -> ServiceEvent:
    try:
        seq = message["seq"]
        if not isinstance(seq, int) or isinstance(seq, bool):
            raise TypeError(seq)
        return ServiceEvent(
            boot=str(message["boot"]),
            seq=seq,
            reader=str(message["reader"]),
            kind=str(message["kind"]),
            time=str(message.get("time", "")),
            fields={k: v for k, v in message.items() if k not in _EVENT_KEYS},
        )
    except (KeyError, TypeError) as error:
        raise _ProtocolError("an event without its %s" % error) from None


def _gap(message: Dict[str, Any]) -> Gap:
    try:
        return Gap(str(message["boot"]), int(message["from"]), int(message["to"]), str(message.get("reason", "")))
    except (KeyError, TypeError, ValueError) as error:
        raise _ProtocolError("a gap without its %s" % error) from None


def _refusal(result: Dict[str, Any], what: str) -> ClientError:
    code = str(result.get("error") or "protocol")
    text = str(result.get("message") or code)
    return ClientError("%s: %s (%s)" % (what, text, code), code, text)


def _encode(message: Dict[str, Any]) -> str:
    text = json.dumps(message, ensure_ascii=False, separators=(",", ":"))
    if len(text.encode("utf-8")) > MAX_COMMAND_BYTES:
        raise ValueError("%s: the message is longer than the service takes (%d bytes)" % (message.get("op"), MAX_COMMAND_BYTES))
    return text


def _decode(data: Union[str, bytes]) -> Dict[str, Any]:
    try:
        message = json.loads(data)
    except ValueError as error:
        raise _ProtocolError("not JSON: %s" % error) from None
    if not isinstance(message, dict):
        raise _ProtocolError("not a JSON object: %r" % (message,))
    return message


class _UnixTransport:
    """One JSON object per line over the daemon's Unix socket."""

    def __init__(self, reader: asyncio.StreamReader, writer: asyncio.StreamWriter) -> None:
        self._reader = reader
        self._writer = writer

    @classmethod
    async def open(cls, path: str) -> "_UnixTransport":
        reader, writer = await asyncio.open_unix_connection(path, limit=_MAX_MESSAGE)
        return cls(reader, writer)

    async def send(self, text: str) -> None:
        self._writer.write(text.encode("utf-8") + b"\n")
        await self._writer.drain()

    async def receive(self) -> Optional[Dict[str, Any]]:
        """The next message; None at the end of the connection."""
        try:
            line = await self._reader.readline()
        except ValueError:  # longer than _MAX_MESSAGE
            raise _ProtocolError("a line longer than %d bytes" % _MAX_MESSAGE) from None
        if not line.endswith(b"\n"):
            return None
        return _decode(line)

    async def close(self) -> None:
        self._writer.close()
        try:
            await self._writer.wait_closed()
        except OSError:
            pass


class _WebSocketTransport:
    """One JSON object per text frame over the daemon's WebSocket (the websockets module)."""

    def __init__(self, connection: Any, closed: Any) -> None:
        self._connection = connection
        self._closed = closed

    @classmethod
    async def open(cls, url: str, origin: str, timeout: Optional[float]) -> "_WebSocketTransport":
        try:
            import websockets
            from websockets.exceptions import ConnectionClosed, InvalidStatusCode
        except ImportError:
            raise ImportError(
                "a ws:// URL needs the websockets module (Debian package python3-websockets); "
                "the Unix socket needs nothing more"
            ) from None
        try:
            connection = await websockets.connect(  # type: ignore[attr-defined]
                url,
                origin=origin,
                max_size=_MAX_MESSAGE,
                compression=None,
                open_timeout=timeout,
                close_timeout=5,
            )
        except InvalidStatusCode as error:
            raise ClientError(
                "the service at %s refused the WebSocket with HTTP %d (the Host must be its listening "
                "address, the Origin %s one it allows)" % (url, error.status_code, origin),
                "refused",
            ) from None
        return cls(connection, ConnectionClosed)

    async def send(self, text: str) -> None:
        try:
            await self._connection.send(text)
        except self._closed as error:
            raise ConnectionResetError("the WebSocket closed: %s" % error) from None

    async def receive(self) -> Optional[Dict[str, Any]]:
        """The next message; None at the end of the connection."""
        try:
            data = await self._connection.recv()
        except self._closed:
            return None
        return _decode(data)

    async def close(self) -> None:
        await self._connection.close()


_END = object()  # queued when the client ends: wakes every waiter


class AsyncClient:
    """A client of tolvabadged for asyncio.

        async with tolvabadge.AsyncClient("/run/tolvabadge/tolvabadged.sock") as client:
            await client.claim("desk")
            async for event in client:
                ...

    target     the daemon's Unix socket path (default /run/tolvabadge/tolvabadged.sock), or a
               WebSocket URL ws://HOST:PORT[/ws]
    origin     the Origin of a WebSocket (default: the daemon's own page, http://HOST:PORT)
    resume     (boot, after): continue after event `after` of boot `boot`, seen by an earlier
               client; None: only the events from now on
    reconnect  connect again when the connection drops (default); False: the iteration ends
               and commands raise ConnectionLostError
    reader_changes  also give ReaderChange messages (the state of `readers` is kept up to date
               either way)
    timeout    seconds to wait for a connection or a command's result (None: no limit)

    The iteration gives ServiceEvent, Gap and ClaimLost messages (and ReaderChange when asked),
    in the order the daemon sent them. Commands raise ClientError with the daemon's error code
    and text when refused. connect() (or `async with`) raises OSError (FileNotFoundError,
    PermissionError, ConnectionRefusedError) when the daemon cannot be reached.
    """

    def __init__(
        self,
        target: Union[str, "os.PathLike[str]"] = DEFAULT_SOCKET,
        *,
        origin: Optional[str] = None,
        resume: Optional[Tuple[str, int]] = None,
        reconnect: bool = True,
        reader_changes: bool = False,
        timeout: Optional[float] = 30.0,
    ) -> None:
        target = os.fspath(target)
        self.target = target
        self._url: Optional[str] = None
        self._origin = origin
        if target.startswith(("ws://", "wss://")):
            parts = urlsplit(target)
            if not parts.hostname:
                raise ValueError("%s: no host in the URL" % target)
            self._url = urlunsplit(parts._replace(path=parts.path if parts.path not in ("", "/") else "/ws"))
            if origin is None:
                scheme = "https" if parts.scheme == "wss" else "http"
                self._origin = "%s://%s" % (scheme, parts.netloc)
        if resume is not None:
            boot, after = resume
            if not isinstance(boot, str) or not isinstance(after, int) or after < 0:
                raise ValueError("resume: (boot id, last event number >= 0), not %r" % (resume,))
        self._boot: Optional[str] = resume[0] if resume else None
        self._last = resume[1] if resume else 0
        self._reconnect = reconnect
        self._reader_changes = reader_changes
        self._timeout = timeout
        self._readers: Dict[str, ReaderInfo] = {}
        self._client_name = ""
        self._claims: Set[str] = set()
        self._pending: Dict[int, "asyncio.Future[Dict[str, Any]]"] = {}
        self._ids = itertools.count(1)
        self._transport: Optional[Union[_UnixTransport, _WebSocketTransport]] = None
        self._queue: Deque[Any] = collections.deque()
        self._arrived: Optional[asyncio.Event] = None
        self._session: Optional[asyncio.Event] = None
        self._send_lock: Optional[asyncio.Lock] = None
        self._task: Optional["asyncio.Task[None]"] = None
        self._renewal: Optional["asyncio.Future[None]"] = None
        self._ended = False
        self._end_error: Optional[BaseException] = None
        self._closing = False

    def __repr__(self) -> str:
        state = "connected" if self.connected else ("closed" if self._ended else "connecting")
        return "<%s %s %s boot=%s last=%d>" % (type(self).__name__, self.target, state, self._boot, self._last)

    # -- the session

    @property
    def connected(self) -> bool:
        """The client has a session with the daemon now."""
        return self._transport is not None

    @property
    def boot(self) -> Optional[str]:
        """The boot id of the daemon start the client follows (None before the first welcome)."""
        return self._boot

    @property
    def last(self) -> int:
        """The seq of the last event received of that boot (the `after` of a resumption)."""
        return self._last

    @property
    def readers(self) -> Dict[str, ReaderInfo]:
        """The readers this client may see, by id, as the daemon last described them."""
        return dict(self._readers)

    @property
    def client_name(self) -> str:
        """How the daemon knows this client ('uid 1000 (alice)', 'origin http://...')."""
        return self._client_name

    @property
    def claims(self) -> Set[str]:
        """The readers this client holds the control lease of."""
        return set(self._claims)

    async def connect(self) -> "AsyncClient":
        """Connects and says hello (a resumption when the client has a boot and an event
        number); returns the client. Raises OSError when the daemon cannot be reached,
        ClientError when it refuses the client."""
        if self._task is not None:
            raise RuntimeError("the client is connected already")
        if self._closing:
            raise ConnectionLostError("the client is closed")
        self._arrived = asyncio.Event()
        self._session = asyncio.Event()
        self._send_lock = asyncio.Lock()
        await self._open_session()
        self._task = asyncio.ensure_future(self._run())
        return self

    async def __aenter__(self) -> "AsyncClient":
        return await self.connect()

    async def __aexit__(self, *exc: object) -> None:
        await self.close()

    async def close(self) -> None:
        """Ends the session: commands waiting for their result raise ConnectionLostError, the
        iteration ends after the messages already received. The daemon releases the claims."""
        self._closing = True
        tasks = [t for t in (self._task, self._renewal) if t is not None and not t.done()]
        self._task = self._renewal = None
        for task in tasks:
            task.cancel()
        for task in tasks:
            try:
                await task
            except asyncio.CancelledError:
                pass
        transport = self._transport
        self._drop_session(ConnectionLostError("the client was closed"))
        if transport is not None:
            try:
                await transport.close()
            except Exception:  # noqa: BLE001 - the connection is gone either way
                pass
        self._end(None)

    async def _open_transport(self) -> Union[_UnixTransport, _WebSocketTransport]:
        if self._url is not None:
            return await _WebSocketTransport.open(self._url, self._origin or "", self._timeout)
        return await _UnixTransport.open(self.target)

    async def _open_session(self) -> None:
        transport = await asyncio.wait_for(self._open_transport(), self._timeout)
        try:
            hello: Dict[str, Any] = {"op": "hello", "v": PROTOCOL_VERSION}
            if self._boot is not None:
                hello["boot"] = self._boot
                hello["after"] = self._last
            await transport.send(_encode(hello))
            welcome = await asyncio.wait_for(transport.receive(), self._timeout)
            if welcome is None:
                raise ConnectionLostError("%s closed the connection before its welcome" % self.target)
            if welcome.get("type") == "result" and not welcome.get("ok"):
                raise _refusal(welcome, "hello")
            if welcome.get("type") != "welcome" or not isinstance(welcome.get("boot"), str):
                raise ClientError("%s: no welcome but %r" % (self.target, welcome), "protocol")
            readers = {info.id: info for info in map(_reader_info, welcome.get("readers") or [])}
        except BaseException as error:
            await transport.close()
            if isinstance(error, _ProtocolError):
                raise ClientError("%s: %s" % (self.target, error), "protocol") from None
            raise
        boot = welcome["boot"]
        if self._boot is None:
            # Only what happens from now on: a resumption starts after the latest event.
            self._last = int(welcome.get("last") or 0)
        elif boot != self._boot:
            # The daemon was restarted: its gap comes next, then this boot's events from 1.
            self._last = 0
        self._boot = boot
        self._readers = readers
        self._client_name = str(welcome.get("client", ""))
        self._transport = transport
        assert self._session is not None
        self._session.set()

    async def _run(self) -> None:
        while True:
            transport = self._transport
            assert transport is not None
            reason = "the service closed the connection"
            try:
                while True:
                    message = await transport.receive()
                    if message is None:
                        break
                    self._handle(message)
            except Exception as error:  # noqa: BLE001 - a broken connection or message: resume
                reason = "the connection failed: %s" % (error or type(error).__name__)
            self._drop_session(ConnectionLostError("%s before the result of the command" % reason))
            try:
                await transport.close()
            except Exception:  # noqa: BLE001 - the connection is gone either way
                pass
            if not self._reconnect:
                self._end(None)
                return
            try:
                await self._reconnect_session()
            except ClientError as error:
                # The daemon refuses the resumption itself: no retry can help.
                self._end(error)
                return

    async def _reconnect_session(self) -> None:
        delay = _RETRY_FIRST
        while True:
            try:
                await self._open_session()
                break
            except (OSError, asyncio.TimeoutError, ConnectionLostError):
                pass
            await asyncio.sleep(delay)
            delay = min(delay * 2, _RETRY_MAX)
        if self._claims:
            self._renewal = asyncio.ensure_future(self._renew_claims(sorted(self._claims)))

    async def _renew_claims(self, readers: List[str]) -> None:
        for reader in readers:
            try:
                await self._command("claim", reader=reader)
            except ConnectionLostError:
                return  # the next reconnection renews them
            except ClientError as error:
                self._claims.discard(reader)
                self._put(ClaimLost(reader, error.code, error.text or error.code))  # type: ignore[arg-type]

    def _handle(self, message: Dict[str, Any]) -> None:
        kind = message.get("type")
        if kind == "event":
            event = _event(message)
            if event.boot == self._boot:
                self._last = event.seq
            self._put(event)
        elif kind == "result":
            future = self._pending.pop(message.get("id"), None)  # type: ignore[arg-type]
            if future is not None and not future.done():
                future.set_result(message)
        elif kind == "gap":
            self._put(_gap(message))
        elif kind == "reader":
            info = _reader_info(message.get("reader"))
            self._readers[info.id] = info
            if self._reader_changes:
                self._put(ReaderChange(info))
        # Other types (a later protocol's) are not this client's business.

    def _put(self, message: Any) -> None:
        self._queue.append(message)
        if self._arrived is not None:
            self._arrived.set()

    def _drop_session(self, error: ConnectionLostError) -> None:
        self._transport = None
        if self._session is not None:
            self._session.clear()
        pending, self._pending = self._pending, {}
        for future in pending.values():
            if not future.done():
                future.set_exception(error)

    def _end(self, error: Optional[BaseException]) -> None:
        if not self._ended:
            self._ended = True
            self._end_error = error
            self._put(_END)
        if self._session is not None:
            self._session.set()  # wakes commands waiting for a session that will not come

    # -- messages

    async def next_message(self, timeout: Optional[float] = None) -> Optional[Message]:
        """The next message; None when `timeout` seconds (None: no limit) pass without one or
        when the client has ended (closed, or its connection dropped with reconnect=False).
        Raises the ClientError that ended a reconnection the daemon refused."""
        assert self._arrived is not None, "connect() first"
        loop = asyncio.get_running_loop()
        deadline = None if timeout is None else loop.time() + timeout
        while not self._queue:
            self._arrived.clear()
            left = None if deadline is None else deadline - loop.time()
            if left is not None and left <= 0:
                return None
            try:
                await asyncio.wait_for(self._arrived.wait(), left)
            except asyncio.TimeoutError:
                return None
        message = self._queue[0]
        if message is _END:
            if self._end_error is not None:
                raise self._end_error
            return None
        self._queue.popleft()
        return message

    async def messages(self, timeout: Optional[float] = None) -> AsyncIterator[Message]:
        """Iterates over the messages; ends when `timeout` seconds (None: no limit) pass without
        one, or when the client has ended."""
        while True:
            message = await self.next_message(timeout)
            if message is None:
                return
            yield message

    def __aiter__(self) -> AsyncIterator[Message]:
        return self.messages()

    # -- commands

    async def _command(self, op: str, **fields: Any) -> Dict[str, Any]:
        if self._session is None:
            raise RuntimeError("connect() first")
        if not self._session.is_set():
            await asyncio.wait_for(self._session.wait(), self._timeout)
        transport = self._transport
        if transport is None:
            raise self._end_error or ConnectionLostError("%s: the client has ended" % op)
        number = next(self._ids)
        message = {"op": op, "id": number, **fields}
        text = _encode(message)
        future: "asyncio.Future[Dict[str, Any]]" = asyncio.get_running_loop().create_future()
        self._pending[number] = future
        try:
            assert self._send_lock is not None
            async with self._send_lock:
                await transport.send(text)
            result = await asyncio.wait_for(future, self._timeout)
        except ConnectionLostError:
            raise
        except OSError as error:
            raise ConnectionLostError("%s: the connection failed: %s" % (op, error)) from None
        finally:
            self._pending.pop(number, None)
        if not result.get("ok"):
            what = "%s %s" % (op, fields["reader"]) if "reader" in fields else op
            raise _refusal(result, what)
        return result

    async def list(self) -> List[ReaderInfo]:
        """The readers this client may see, with their present state."""
        result = await self._command("list")
        try:
            readers = [_reader_info(value) for value in result.get("readers") or []]
        except _ProtocolError as error:
            raise ClientError("list: %s" % error, "protocol") from None
        self._readers = {info.id: info for info in readers}
        return readers

    async def ping(self) -> None:
        """Asks the daemon for an answer (that the session works)."""
        await self._command("ping")

    async def claim(self, reader: str) -> None:
        """Takes the reader's exclusive control lease: other clients' commands on it are refused
        until release() or the end of this client (renewed after a reconnection)."""
        await self._command("claim", reader=reader)
        self._claims.add(reader)

    async def release(self, reader: str) -> None:
        """Ends this client's lease of the reader."""
        await self._command("release", reader=reader)
        self._claims.discard(reader)

    async def write(self, reader: str, data: Union[str, Sequence[str]]) -> None:
        """Writes a card: `data` is the text for the working track(s), or the tracks' texts in
        the order 1, 2, 3 (joined by carriage returns). A 'written' event follows when the card
        is written."""
        if not isinstance(data, str):
            data = "\r".join(data)
        await self._command("write", reader=reader, data=data)

    async def set_track(self, reader: str, track: int) -> None:
        """Sets the working track code: 1, 2, 3; 4 = 1+2, 5 = 2+3, 6 = 1+3, 7 = all."""
        await self._command("set_track", reader=reader, track=track)

    async def set_coercivity(self, reader: str, coercivity: Union[str, Coercivity]) -> None:
        """Sets the working coercivity: 'low' or 'high' (or a Coercivity)."""
        if isinstance(coercivity, Coercivity):
            coercivity = coercivity.name.lower()
        await self._command("set_coercivity", reader=reader, coercivity=coercivity)

    async def eject(self, reader: str, side: str = "front") -> None:
        """Ejects the card to the 'front' or the 'back'."""
        await self._command("eject", reader=reader, side=side)

    async def stop_write(self, reader: str) -> None:
        """Cancels a pending write."""
        await self._command("stop_write", reader=reader)

    async def start(self, reader: str) -> None:
        """Starts a configured reader that is stopped, or retries a failed start now (admin)."""
        await self._command("start", reader=reader)

    async def stop(self, reader: str) -> None:
        """Stops a reader until start() or a reload that changes it (admin)."""
        await self._command("stop", reader=reader)


class Client:
    """A client of tolvabadged that blocks: the AsyncClient's session on an event loop of its
    own, run while a method waits.

        with tolvabadge.Client() as client:
            client.claim("desk")
            client.eject("desk", "back")
            for event in client.events(timeout=60):
                print(event)

    The arguments are AsyncClient's; the client connects when it is made (OSError when the
    daemon cannot be reached, ClientError when it refuses). Iterating over the client gives its
    messages without a time limit until it is closed (or, with reconnect=False, until the
    connection ends). Between calls nothing reads the connection: a client that stops reading
    for long is disconnected by the daemon and resumes, without loss, at its next call.

    A Client belongs to the thread that made it, and is not for code that runs inside an asyncio
    event loop (use AsyncClient there).
    """

    def __init__(
        self,
        target: Union[str, "os.PathLike[str]"] = DEFAULT_SOCKET,
        *,
        origin: Optional[str] = None,
        resume: Optional[Tuple[str, int]] = None,
        reconnect: bool = True,
        reader_changes: bool = False,
        timeout: Optional[float] = 30.0,
    ) -> None:
        self._loop = asyncio.new_event_loop()
        self._client = AsyncClient(
            target, origin=origin, resume=resume, reconnect=reconnect, reader_changes=reader_changes, timeout=timeout
        )
        try:
            self._run(self._client.connect())
        except BaseException:
            self._loop.close()
            raise

    def _run(self, work: Any) -> Any:
        if self._loop.is_closed():
            work.close()
            raise ConnectionLostError("the client is closed")
        return self._loop.run_until_complete(work)

    def __repr__(self) -> str:
        return repr(self._client).replace("AsyncClient", "Client", 1)

    def close(self) -> None:
        """Ends the session (the daemon releases the claims); the iteration ends after the
        messages already received."""
        if not self._loop.is_closed():
            try:
                self._loop.run_until_complete(self._client.close())
            finally:
                self._loop.close()

    def __enter__(self) -> "Client":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    @property
    def connected(self) -> bool:
        """The client has a session with the daemon now."""
        return self._client.connected

    @property
    def boot(self) -> Optional[str]:
        """The boot id of the daemon start the client follows."""
        return self._client.boot

    @property
    def last(self) -> int:
        """The seq of the last event received of that boot (the `after` of a resumption)."""
        return self._client.last

    @property
    def readers(self) -> Dict[str, ReaderInfo]:
        """The readers this client may see, by id, as the daemon last described them."""
        return self._client.readers

    @property
    def client_name(self) -> str:
        """How the daemon knows this client ('uid 1000 (alice)', ...)."""
        return self._client.client_name

    @property
    def claims(self) -> Set[str]:
        """The readers this client holds the control lease of."""
        return self._client.claims

    def next_message(self, timeout: Optional[float] = None) -> Optional[Message]:
        """The next message; None when `timeout` seconds (None: no limit) pass without one or
        when the client has ended."""
        if self._loop.is_closed():
            return None
        return self._run(self._client.next_message(timeout))

    def messages(self, timeout: Optional[float] = None) -> Iterator[Message]:
        """Iterates over the messages; ends when `timeout` seconds (None: no limit) pass without
        one, or when the client has ended."""
        while True:
            message = self.next_message(timeout)
            if message is None:
                return
            yield message

    def events(self, timeout: Optional[float] = None) -> Iterator[Message]:
        """The same as messages(): ServiceEvent, Gap, ClaimLost (and ReaderChange when asked)."""
        return self.messages(timeout)

    def __iter__(self) -> Iterator[Message]:
        return self.messages()

    def list(self) -> List[ReaderInfo]:
        """The readers this client may see, with their present state."""
        return self._run(self._client.list())

    def ping(self) -> None:
        """Asks the daemon for an answer (that the session works)."""
        self._run(self._client.ping())

    def claim(self, reader: str) -> None:
        """Takes the reader's exclusive control lease (renewed after a reconnection)."""
        self._run(self._client.claim(reader))

    def release(self, reader: str) -> None:
        """Ends this client's lease of the reader."""
        self._run(self._client.release(reader))

    def write(self, reader: str, data: Union[str, Sequence[str]]) -> None:
        """Writes a card: the text for the working track(s), or the tracks' texts in the order
        1, 2, 3. A 'written' event follows when the card is written."""
        self._run(self._client.write(reader, data))

    def set_track(self, reader: str, track: int) -> None:
        """Sets the working track code: 1, 2, 3; 4 = 1+2, 5 = 2+3, 6 = 1+3, 7 = all."""
        self._run(self._client.set_track(reader, track))

    def set_coercivity(self, reader: str, coercivity: Union[str, Coercivity]) -> None:
        """Sets the working coercivity: 'low' or 'high' (or a Coercivity)."""
        self._run(self._client.set_coercivity(reader, coercivity))

    def eject(self, reader: str, side: str = "front") -> None:
        """Ejects the card to the 'front' or the 'back'."""
        self._run(self._client.eject(reader, side))

    def stop_write(self, reader: str) -> None:
        """Cancels a pending write."""
        self._run(self._client.stop_write(reader))

    def start(self, reader: str) -> None:
        """Starts a configured reader that is stopped, or retries a failed start now (admin)."""
        self._run(self._client.start(reader))

    def stop(self, reader: str) -> None:
        """Stops a reader until start() or a reload that changes it (admin)."""
        self._run(self._client.stop(reader))
