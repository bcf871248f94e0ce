"""A small stand-in for the Telegram Bot API, served over HTTP on 127.0.0.1.

It answers the four methods the bot uses: getMe, deleteWebhook, getUpdates (offsets confirm and
drop delivered updates; long polls are cut short so a stopping updater is never kept waiting) and
sendMessage (every call is recorded). Tests queue incoming messages with `push_message`, wait for
replies with `wait_sent`, and point the chat library at `base_url`.
"""
import json
import socket
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

BOT_ID = 123456789
BOT_USERNAME = "lumora_test_bot"
MAX_POLL_SECONDS = 0.2


class _Server(ThreadingHTTPServer):
    # Daemon threads, joined by close() with a bound: a test that fails half-way must never leave
    # a thread behind that keeps the interpreter (and with it the whole run) from exiting.
    daemon_threads = True
    block_on_close = False

    def __init__(self, api):
        self.api = api
        self.connections = set()
        self.connections_lock = threading.Lock()
        self.request_threads = []
        super().__init__(("127.0.0.1", 0), _Handler)

    def process_request(self, request, client_address):
        with self.connections_lock:
            self.connections.add(request)
        thread = threading.Thread(target=self.process_request_thread, args=(request, client_address),
                                  name="fake-bot-api-request", daemon=True)
        with self.connections_lock:
            self.request_threads = [t for t in self.request_threads if t.is_alive()]
            self.request_threads.append(thread)
        thread.start()

    def shutdown_request(self, request):
        with self.connections_lock:
            self.connections.discard(request)
        super().shutdown_request(request)

    def drop_connections(self):
        # The client keeps its connections alive; cut them so their threads can end.
        with self.connections_lock:
            live = list(self.connections)
        for conn in live:
            try:
                conn.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def join_request_threads(self, timeout):
        deadline = time.monotonic() + timeout
        with self.connections_lock:
            threads = list(self.request_threads)
        for thread in threads:
            thread.join(max(0.0, deadline - time.monotonic()))


class _Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):  # keep test output quiet
        pass

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        raw = self.rfile.read(length) if length else b""
        try:
            payload = json.loads(raw.decode("utf-8")) if raw else {}
        except ValueError:
            payload = {}
        status, body = self.server.api.handle(self.path, payload)
        data = json.dumps(body).encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    do_GET = do_POST


class FakeBotApi:
    def __init__(self, token):
        self.token = token
        self._cond = threading.Condition()
        self._pending = []  # updates not yet confirmed by an offset
        self._next_update_id = 1
        self._next_message_id = 1
        self._closing = False
        self.sent = []  # (chat_id, text) of every sendMessage, in order
        self.sent_keys = []  # the request fields of every sendMessage, sorted
        self.calls = []  # method names, in order
        self._server = _Server(self)
        self._thread = threading.Thread(target=self._server.serve_forever,
                                        kwargs={"poll_interval": 0.05}, name="fake-bot-api",
                                        daemon=True)
        self._started = False

    # -- life ---------------------------------------------------------------------------------
    def start(self):
        self._thread.start()
        self._started = True
        return self

    @property
    def port(self):
        return self._server.server_address[1]

    @property
    def base_url(self):
        return f"http://127.0.0.1:{self.port}/bot"

    def close(self):
        """Stops serving and cuts every connection; safe to call more than once, or unstarted."""
        with self._cond:
            self._closing = True
            self._cond.notify_all()
        started, self._started = self._started, False
        if started:  # shutdown() waits for serve_forever, which never ran otherwise
            self._server.shutdown()
        self._server.drop_connections()
        self._server.server_close()
        self._server.join_request_threads(5)
        if started:
            self._thread.join(5)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.close()

    # -- what tests do ------------------------------------------------------------------------
    def push_message(self, text, chat_id, user_id=None, edited=False, chat_type="private"):
        """Queues an update carrying a new (or, with `edited`, an edited) text message."""
        with self._cond:
            update_id = self._next_update_id
            self._next_update_id += 1
            message_id = self._next_message_id
            self._next_message_id += 1
            now = int(time.time())
            message = {
                "message_id": message_id,
                "date": now,
                "chat": {"id": chat_id, "type": chat_type},
                "from": {"id": user_id if user_id is not None else chat_id, "is_bot": False,
                         "first_name": "Operator"},
                "text": text,
            }
            if text.startswith("/"):
                word = text.split()[0] if text.split() else text
                message["entities"] = [{"type": "bot_command", "offset": 0,
                                        "length": len(word.encode("utf-16-le")) // 2}]
            update = {"update_id": update_id}
            if edited:
                message["edit_date"] = now
                update["edited_message"] = message
            else:
                update["message"] = message
            self._pending.append(update)
            self._cond.notify_all()
            return update_id

    def wait_sent(self, count, timeout=5.0):
        """Waits until at least `count` messages were sent; returns all sent so far."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while len(self.sent) < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"expected {count} sent messages, got {self.sent!r}")
                self._cond.wait(left)
            return list(self.sent)

    def wait_calls(self, method, count=1, timeout=5.0):
        deadline = time.monotonic() + timeout
        with self._cond:
            while self.calls.count(method) < count:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"expected {count} {method} calls, got {self.calls!r}")
                self._cond.wait(left)

    def clear_sent(self):
        with self._cond:
            self.sent.clear()
            self.sent_keys.clear()

    # -- the API ------------------------------------------------------------------------------
    def handle(self, path, payload):
        prefix = f"/bot{self.token}/"
        if not path.startswith(prefix):
            return 401, {"ok": False, "error_code": 401, "description": "Unauthorized"}
        method = path[len(prefix):]
        with self._cond:
            self.calls.append(method)
            self._cond.notify_all()
        if method == "getMe":
            return 200, {"ok": True, "result": {"id": BOT_ID, "is_bot": True,
                                                "first_name": "Lumora", "username": BOT_USERNAME}}
        if method == "deleteWebhook":
            return 200, {"ok": True, "result": True}
        if method == "getUpdates":
            return 200, {"ok": True, "result": self._get_updates(payload)}
        if method == "sendMessage":
            return self._send_message(payload)
        return 404, {"ok": False, "error_code": 404, "description": "Not Found"}

    def _get_updates(self, payload):
        offset = int(payload.get("offset") or 0)
        wait = min(float(payload.get("timeout") or 0), MAX_POLL_SECONDS)
        deadline = time.monotonic() + wait
        with self._cond:
            if offset:
                self._pending = [u for u in self._pending if u["update_id"] >= offset]
            while not self._pending and not self._closing:
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                self._cond.wait(left)
            return list(self._pending)

    def _send_message(self, payload):
        chat_id = payload.get("chat_id")
        text = payload.get("text")
        if text is None or len(text) > 4096:
            return 400, {"ok": False, "error_code": 400,
                         "description": "Bad Request: message is too long"}
        with self._cond:
            self.sent.append((int(chat_id), text))
            self.sent_keys.append(sorted(payload))
            message_id = self._next_message_id
            self._next_message_id += 1
            self._cond.notify_all()
        return 200, {"ok": True, "result": {
            "message_id": message_id, "date": int(time.time()),
            "chat": {"id": int(chat_id), "type": "private"},
            "from": {"id": BOT_ID, "is_bot": True, "first_name": "Lumora"},
            "text": text}}


def point_library_at(base_url):
    """Makes the chat library's bot clients talk to `base_url` unless told otherwise.

    Returns a function that restores the library's own default."""
    from telegram.ext import ExtBot

    original = ExtBot.__init__

    def __init__(self, token, base_url_arg=None, *args, **kwargs):
        original(self, token, base_url_arg or base_url, *args, **kwargs)

    ExtBot.__init__ = __init__

    def restore():
        ExtBot.__init__ = original

    return restore
