"""Loading the bot module under different configurations, each in a fresh interpreter, and what
the engine's fetch operations do once polling has stopped."""
import functools
import importlib.util
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

from bot_child import TOKEN, run_child

MASK = "<TELEGRAM_TOKEN>"


@functools.cache
def _http_client_missing(name):
    """Why the chat library cannot use the HTTP client `name` here, or None when it can."""
    if name == "standalone":
        return None if importlib.util.find_spec("urllib3") else "the standalone HTTP client is not installed"
    # The bundled client fails to import on some Python versions; try it away from this process.
    probe = subprocess.run([sys.executable, "-c", "import telegram.vendor.ptb_urllib3.urllib3"],
                           capture_output=True)
    return None if probe.returncode == 0 else "the chat library's bundled HTTP client does not import"


# Each HTTP client the chat library may use, with the logger prefix its records carry.
HTTP_CLIENTS = [
    pytest.param(name, logger, id=name,
                 marks=pytest.mark.skipif(bool(_http_client_missing(name)),
                                          reason=str(_http_client_missing(name))))
    for name, logger in [("bundled", "telegram.vendor.ptb_urllib3.urllib3"),
                         ("standalone", "urllib3")]
]


def test_load_puts_the_bot_on_line_and_close_stops_every_thread():
    result, _ = run_child("""
        m = load()
        api.wait_calls("getUpdates")
        result["names"] = [n for n in vars(m) if not n.startswith("__")]
        t = time.monotonic(); m.bot.close(); result["close_seconds"] = time.monotonic() - t
        calls = len(api.calls); time.sleep(0.5); result["calls_after_close"] = len(api.calls) - calls
    """)
    assert result["names"] == [
        "datetime", "Update", "Updater", "ExtBot", "CallbackContext", "CommandHandler",
        "MessageHandler", "Filters", "TELEGRAM_TOKEN", "TELEGRAM_CHAT_ID", "CustomedExtBot",
        "echo", "stop", "balance", "positions", "orders", "deals", "cancel_orders", "cancel_order",
        "send_order", "close_positions", "TelegramBot", "bot"]
    assert result["api_calls"][:2] == ["getMe", "deleteWebhook"]
    assert result["close_seconds"] < 3 and result["calls_after_close"] == 0
    assert result["threads"] == []


@pytest.mark.parametrize("configured,default_chat", [(10001.9, 10001), (-42.5, -42), (True, 1),
                                                     (7, 7)])
def test_numeric_chat_id_becomes_the_integer_default(configured, default_chat):
    result, _ = run_child(f"""
        m = load()
        m.bot.send_message("to the default")
        cfg.TELEGRAM_CHAT_ID = 99  # fixed at load: later changes are not seen
        m.bot.send_message("again")
    """, config=f"cfg.TELEGRAM_CHAT_ID = {configured!r}")
    assert result["sent"] == [[default_chat, "to the default"], [default_chat, "again"]]
    assert result["threads"] == []


def test_chat_id_none_loads_but_acts_on_nothing():
    result, _ = run_child("""
        m = load()
        result["default_error"] = error_of(m.bot.send_message, "hi")
        for chat in (10001, 0, 1):
            api.push_message("/balance", chat)
            api.push_message("hello", chat)
        # Six updates were fetched once the poll confirms offset 7; give the dispatcher a moment.
        deadline = time.monotonic() + 5
        while api._pending and time.monotonic() < deadline:
            time.sleep(0.05)
        time.sleep(0.3)
        result["get_balance"] = m.bot.get_balance
    """, config="cfg.TELEGRAM_CHAT_ID = None")
    assert "load_error" not in result
    assert result["default_error"][:2] == [
        "builtins.TypeError", "Argument 'chat_id' has incorrect type (expected int, got NoneType)"]
    assert result["sent"] == [] and result["get_balance"] is False
    assert result["threads"] == []


@pytest.mark.parametrize("config,error", [
    ("cfg.TELEGRAM_CHAT_ID = '10001'", ["builtins.TypeError", "Expected int, got str"]),
    ("cfg.TELEGRAM_CHAT_ID = [1]", ["builtins.TypeError", "Expected int, got list"]),
    ("cfg.TELEGRAM_CHAT_ID = float('nan')",
     ["builtins.ValueError", "cannot convert float NaN to integer"]),
    ("cfg.TELEGRAM_TOKEN = 123456789",
     ["builtins.TypeError", "Argument 'token' has incorrect type (expected str, got int)"]),
    ("class Token(str): pass\ncfg.TELEGRAM_TOKEN = Token(TOKEN)",
     ["builtins.TypeError", "Argument 'token' has incorrect type (expected str, got Token)"]),
    # a mistyped chat is reported before a mistyped token
    ("cfg.TELEGRAM_TOKEN = 1\ncfg.TELEGRAM_CHAT_ID = 'x'", ["builtins.TypeError", "Expected int, got str"]),
    ("cfg.TELEGRAM_TOKEN = 'not a token'", ["telegram.error.InvalidToken", "Invalid token"]),
    ("del cfg.TELEGRAM_TOKEN\ndel cfg.TELEGRAM_CHAT_ID",
     ["builtins.ImportError", "cannot import name 'TELEGRAM_TOKEN' from 'lumora_trader_config'"]),
    ("del cfg.TELEGRAM_CHAT_ID",
     ["builtins.ImportError", "cannot import name 'TELEGRAM_CHAT_ID' from 'lumora_trader_config'"]),
], ids=["chat-text", "chat-list", "chat-nan", "token-int", "token-subclass", "chat-before-token",
        "token-form", "both-missing", "chat-missing"])
def test_bad_configuration_stops_the_load_and_builds_no_bot(config, error):
    result, _ = run_child("""
        load()
        time.sleep(0.2)
    """, config=config)
    kind, text, _ = result["load_error"]
    assert kind == error[0] and text.startswith(error[1])
    assert result["api_calls"] == []  # no client ever talked to the service
    assert result["threads"] == []


def test_get_updates_and_get_chat_id_read_the_first_pending_update():
    result, completed = run_child("""
        m = load()
        m.bot.close()
        result["empty"] = error_of(m.bot.get_updates)
        result["updates_after_empty"] = m.bot.updates
        result["chat_empty"] = error_of(m.bot.get_chat_id)
        print("--- before ---")
        api.push_message("/balance", -100777, user_id=4242, chat_type="group")
        api.push_message("second", 10001)
        result["chat_id"] = m.bot.get_chat_id()
        result["count"] = len(m.bot.updates)
        result["first_text"] = m.bot.updates[0].message.text
        result["args_error"] = error_of(m.bot.get_updates, 1)
        # Confirm what is pending; an edit then comes first and carries no new message.
        m.bot.updater.bot.get_updates(offset=m.bot.updates[-1].update_id + 1)
        api.push_message("changed", 10001, edited=True)
        result["edited_chat"] = error_of(m.bot.get_chat_id)
    """)
    assert result["empty"][:2] == ["builtins.IndexError", "list index out of range"]
    assert result["updates_after_empty"] == []
    assert result["chat_empty"][:2] == ["builtins.IndexError", "list index out of range"]
    assert result["chat_id"] == 4242  # the sender, not the group
    assert result["count"] == 2 and result["first_text"] == "/balance"
    assert result["args_error"][1] == ("TelegramBot.get_updates() takes 1 positional argument "
                                       "but 2 were given")
    assert result["edited_chat"][:2] == ["builtins.AttributeError",
                                         "'NoneType' object has no attribute 'from_user'"]
    before, after = completed.stdout.split("--- before ---")
    assert "update_id" not in before  # nothing printed when nothing is pending
    assert after.count("'update_id': 1") == 1 and "-100777" in after


# -- the token never escapes -----------------------------------------------------------------

@pytest.mark.parametrize("level", ["WARNING", "DEBUG"])
@pytest.mark.parametrize("http_client,client_logger", HTTP_CLIENTS)
def test_token_is_masked_when_the_service_cannot_be_reached_at_load(http_client, client_logger, level):
    result, completed = run_child(f"""
        import socket
        logging.basicConfig(level=logging.{level}, stream=sys.stderr,
                            format="%(name)s %(levelname)s %(message)s")
        s = socket.socket(); s.bind(("127.0.0.1", 0)); port = s.getsockname()[1]; s.close()
        point_library_at(f"http://127.0.0.1:{{port}}/bot")
        load()
    """, http_client=http_client)
    assert result["http_client"] == client_logger
    kind, text, trace = result["load_error"]
    assert kind == "telegram.error.NetworkError"
    assert TOKEN not in trace and MASK in text and MASK in trace
    assert "Max retries exceeded" in text  # the error keeps its own text otherwise
    assert TOKEN not in completed.stderr and TOKEN not in completed.stdout
    # The HTTP client's own retry warnings carry the request path: there, masked.
    assert f"{client_logger}.connectionpool WARNING Retrying" in completed.stderr
    assert f"/bot{MASK}/" in completed.stderr
    assert result["threads"] == []


@pytest.mark.parametrize("http_client,client_logger", HTTP_CLIENTS)
def test_token_is_masked_in_passed_errors_and_in_the_library_logs(http_client, client_logger):
    result, completed = run_child(f"""
        logging.basicConfig(level=logging.DEBUG, stream=sys.stderr,
                            format="%(name)s %(levelname)s %(message)s")
        # Even with the connection logger opened up, no record may show the token.
        logging.getLogger("{client_logger}").setLevel(logging.DEBUG)
        m = load()
        # The updater polls one request at a time: once the second poll arrives, the first has
        # been answered and its debug line written, so closing cannot cut that answer off.
        api.wait_calls("getUpdates", count=2)
        api.close()          # the service goes away while the bot polls
        time.sleep(0.6)
        result["send"] = error_of(m.bot.send_message, "hello")
        result["updates"] = error_of(m.bot.get_updates)
        result["updates_set"] = hasattr(m.bot, "updates")  # a failed fetch stores nothing
        result["chat"] = error_of(m.bot.get_chat_id)
        m.bot.close()
        result["status"] = m.bot.lumora_trader_status
    """, http_client=http_client)
    assert result["http_client"] == client_logger
    for key in ("send", "updates", "chat"):
        kind, text, trace = result[key]
        assert kind == "telegram.error.NetworkError", result[key]
        assert TOKEN not in trace and MASK in text
    assert result["updates_set"] is False
    assert TOKEN not in completed.stderr
    assert "Error while getting Updates" in completed.stderr and MASK in completed.stderr
    # The client's debug line for each request it made while the service was there.
    assert f'{client_logger}.connectionpool DEBUG ' in completed.stderr
    assert f'"POST /bot{MASK}/getUpdates HTTP/1.1" 200' in completed.stderr
    assert result["status"] == "Running"
    assert result["threads"] == []


@pytest.mark.parametrize("http_client,client_logger", HTTP_CLIENTS)
def test_token_is_masked_in_a_failed_reply_and_its_writes_stay(http_client, client_logger):
    result, completed = run_child("""
        logging.basicConfig(level=logging.WARNING, stream=sys.stderr)
        # A service answering with an error that quotes the request address.
        original = api._send_message
        def failing(payload):
            return 500, {"ok": False, "error_code": 500,
                         "description": f"Internal error at /bot{TOKEN}/sendMessage"}
        api._send_message = failing
        m = load()
        api.push_message("/cancel_order 77 GW", 10001)
        deadline = time.monotonic() + 5
        while not m.bot.cancel_order and time.monotonic() < deadline:
            time.sleep(0.05)
        time.sleep(0.3)
        result["fields"] = [m.bot.cancel_order_id, m.bot.gateway_name, m.bot.cancel_order]
        result["direct"] = error_of(m.bot.send_message, "hi")
    """, http_client=http_client)
    assert result["http_client"] == client_logger
    assert result["fields"] == ["77", "GW", True]
    kind, text, trace = result["direct"]
    assert kind == "telegram.error.NetworkError" and text == f"Internal error at /bot{MASK}/sendMessage (500)"
    assert TOKEN not in trace
    assert "No error handlers are registered" in completed.stderr
    assert f"/bot{MASK}/sendMessage" in completed.stderr and TOKEN not in completed.stderr
    assert result["threads"] == []


def test_token_is_masked_in_records_of_any_logger_even_one_made_after_load():
    result, completed = run_child("""
        logging.basicConfig(level=logging.DEBUG, stream=sys.stderr,
                            format="%(name)s %(levelname)s %(message)s")
        m = load()
        late = logging.getLogger("engine.made.after.load")
        late.debug("request %s", f"https://host/bot{TOKEN}/getMe")
        try:
            raise RuntimeError(f"failed at /bot{TOKEN}/x")
        except RuntimeError:
            late.exception("served badly")
        # A message that does not format is reported by logging itself, with its raw arguments.
        late.warning("count %d", f"/bot{TOKEN}/y")
    """)
    assert "load_error" not in result
    assert TOKEN not in completed.stderr
    assert f"engine.made.after.load DEBUG request https://host/bot{MASK}/getMe" in completed.stderr
    assert f"RuntimeError: failed at /bot{MASK}/x" in completed.stderr
    assert "--- Logging error ---" in completed.stderr and f"/bot{MASK}/y" in completed.stderr
    assert result["threads"] == []


def test_constructor_calls_the_library_in_order_with_its_arguments():
    result, _ = run_child("""
        import telegram.ext as ext
        calls = []
        result["calls"] = calls

        def shape(args, kwargs):
            return [[a if isinstance(a, (str, bool)) else type(a).__name__ for a in args],
                    sorted(kwargs)]

        inner_init = ext.ExtBot.__init__          # already pointed at the fake server
        def client_init(self, *args, **kwargs):
            calls.append(["client", *shape(args, kwargs)])
            inner_init(self, *args, **kwargs)
        ext.ExtBot.__init__ = client_init

        class RecUpdater(ext.Updater):
            def __init__(self, *args, **kwargs):
                calls.append(["updater", *shape(args, kwargs), kwargs.get("use_context"),
                              type(kwargs.get("bot")).__name__])
                super().__init__(*args, **kwargs)
            def start_polling(self, *args, **kwargs):
                calls.append(["start_polling", *shape(args, kwargs)])
                return super().start_polling(*args, **kwargs)

        class RecCommand(ext.CommandHandler):
            def __init__(self, *args, **kwargs):
                calls.append(["command", args[0], len(args), sorted(kwargs)])
                super().__init__(*args, **kwargs)

        class RecMessage(ext.MessageHandler):
            def __init__(self, *args, **kwargs):
                calls.append(["message", len(args), sorted(kwargs)])
                super().__init__(*args, **kwargs)

        ext.Updater, ext.CommandHandler, ext.MessageHandler = RecUpdater, RecCommand, RecMessage
        m = load()
        result["registered"] = [type(h).__name__ for h in m.bot.updater.dispatcher.handlers[0]]
        result["use_context"] = m.bot.updater.dispatcher.use_context
    """)
    assert "load_error" not in result
    words = ["stop", "balance", "positions", "orders", "deals", "cancel_order", "cancel_orders",
             "send_order", "close_positions"]
    assert result["calls"] == [
        ["client", [], ["token"]],
        ["updater", [], ["bot", "use_context"], True, "CustomedExtBot"],
        *[["command", w, 2, []] for w in words],
        ["message", 2, []],
        ["start_polling", [], []],
    ]
    assert result["registered"] == ["RecMessage"] + ["RecCommand"] * 9
    assert result["use_context"] is True
    assert result["threads"] == []


# -- a failing set-up never hangs the run ----------------------------------------------------

def test_a_run_whose_bot_cannot_load_ends_with_its_tests(tmp_path):
    # With neither HTTP client importable the chat library itself fails to import, so the
    # in-process fixture fails half-way through its set-up, after its fake service has started.
    (tmp_path / "no_http_client.py").write_text(
        'import sys\n'
        'sys.modules["telegram.vendor.ptb_urllib3"] = None\n'
        'sys.modules["urllib3"] = None\n')
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(p for p in (str(tmp_path), env.get("PYTHONPATH")) if p)
    commands = Path(__file__).with_name("test_bot_commands.py")
    try:
        done = subprocess.run(
            [sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", "-p", "no_http_client",
             f"{commands}::test_load_sets_every_field_to_its_first_value_in_record_order",
             f"{commands}::test_plain_text_is_echoed_unchanged"],
            capture_output=True, text=True, timeout=120, env=env, cwd=tmp_path)
    except subprocess.TimeoutExpired as exc:
        output = exc.stdout or b""  # bytes, even for a text run, when it was cut short
        pytest.fail("the run did not end after its tests:\n" + output.decode(errors="replace"))
    summary = done.stdout.strip().splitlines()[-1]
    assert done.returncode == 1, done.stdout + done.stderr
    assert re.search(r"\d+ errors? in", summary) and "passed" not in summary, done.stdout
    assert "ImportError" in done.stdout and "urllib3" in done.stdout  # the load error is reported
