"""Chat commands end to end: messages go through a fake Bot API server, the bot loaded in this
process polls them, its handlers write the request state and reply through the same server."""
import datetime as dt
import importlib
import logging
import os
import re
import sys
import threading
import time
import uuid
from types import SimpleNamespace

import pytest

from fake_bot_api import FakeBotApi, point_library_at

CHAT = 10001
TOKEN = "123456789:stand-in-token"

FIELDS = [  # record order, first values
    ("lumora_trader_status", "Running"), ("get_balance", False), ("get_positions", False),
    ("get_orders", False), ("active_orders", False), ("num_orders_displayed", 1),
    ("get_deals", False), ("num_deals_displayed", 1), ("cancel_order", False),
    ("cancel_order_id", None), ("gateway_name", None), ("cancel_orders", False),
    ("send_order", False), ("order_string", ""), ("close_positions", False),
    ("close_positions_gateway_name", None),
]
INITIAL = dict(FIELDS)


def typed(fields):
    return {name: (type(value), value) for name, value in fields.items()}

USAGE = {
    "orders": "/orders [parameters]: Fetch orders\n"
              "- filter:str (optional) if \"-a\", only return alive orders\n"
              "- n:int (optional) number of displayed records",
    "deals": "/deals [parameters]: fetch done deals\n"
             "- n:int (optional) number of displayed records",
    "cancel_order": "/cancel_order [parameters]: cancel an active order\n"
                    "- order_id: str, the id of the order\n"
                    "- gateway_name: str, the name of the gateway",
    "send_order": "/send_order [parameters] send an order with string instruction:\n"
                  "- order_string: str, security_code, quantity, direction(l/s), offset(o/c),\n"
                  "                order_type(m/l/s), gateway_name, price(None),\n"
                  "                stop_price(None)",
    "close_positions": "/close_positions [parameters]:\n"
                       "- gateway_name: str, the name of the gateway",
}

STAMP = re.compile(r"\[(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}(?:\.\d{6})?)(\] .*)\Z", re.S)


class Live:
    def __init__(self, module, api, initial):
        self.module = module
        self.api = api
        self.initial = initial

    @property
    def bot(self):
        return self.module.bot

    def fields(self):
        """The request state as (type, value) pairs: True must not pass for 1, nor 1 for True."""
        client = self.bot.updater.bot
        return typed({name: getattr(client, name) for name, _ in FIELDS})

    def say(self, text, replies, chat=CHAT, **kw):
        """Sends `text` and returns the `replies` texts it got (all to `chat`)."""
        start = len(self.api.sent)
        self.api.push_message(text, chat, **kw)
        sent = self.api.wait_sent(start + replies)[start:]
        assert all(c == chat for c, _ in sent), sent
        return [t for _, t in sent]

    def say_unanswered(self, text, chat=CHAT, **kw):
        """Sends `text`, then a marker echo from the configured chat; since updates are handled
        one after another, anything `text` caused has been sent before the marker's echo."""
        start = len(self.api.sent)
        self.api.push_message(text, chat, **kw)
        marker = f"marker {uuid.uuid4()}"
        self.api.push_message(marker, CHAT)
        self.api.wait_sent(start + 1)
        time.sleep(0.05)
        return self.api.sent[start:], marker


@pytest.fixture(scope="module")
def live():
    # Everything after the first line runs under the finally, so a set-up that fails half-way
    # (the chat library not importing, say) still stops what it started.
    saved_env = {k: os.environ.pop(k) for k in ("HTTPS_PROXY", "https_proxy") if k in os.environ}
    api = restore = module = None
    import lumora_trader_config as cfg
    saved_cfg = (cfg.TELEGRAM_TOKEN, cfg.TELEGRAM_CHAT_ID)
    try:
        cfg.TELEGRAM_TOKEN, cfg.TELEGRAM_CHAT_ID = TOKEN, CHAT
        api = FakeBotApi(TOKEN).start()
        restore = point_library_at(api.base_url)
        module = importlib.import_module("lumora_trader.plugins.telegram.bot")
        client = module.bot.updater.bot
        initial = [(name, getattr(client, name)) for name, _ in FIELDS]
        api.wait_calls("getUpdates")
        yield Live(module, api, initial)
    finally:
        close_seconds = None
        try:
            if module is not None:
                started = time.monotonic()
                module.bot.close()
                close_seconds = time.monotonic() - started
        finally:
            if api is not None:
                api.close()
            if restore is not None:
                restore()
            cfg.TELEGRAM_TOKEN, cfg.TELEGRAM_CHAT_ID = saved_cfg
            os.environ.update(saved_env)
        assert close_seconds is None or close_seconds < 3, "close must stop polling promptly"
        leftover = [t.name for t in threading.enumerate() if t.name.startswith("Bot:")]
        assert not leftover, leftover


@pytest.fixture
def fresh(live):
    """Resets the request state through the engine's setters and forgets earlier replies."""
    for name, value in FIELDS:
        setattr(live.bot, name, value)
    live.api.clear_sent()
    return live


def check_stamp(reply, suffix):
    m = STAMP.match(reply)
    assert m, reply
    stamp = dt.datetime.fromisoformat(m.group(1))
    assert abs((dt.datetime.now() - stamp).total_seconds()) < 10
    assert m.group(2) == suffix


# -- load ------------------------------------------------------------------------------------

def test_load_sets_every_field_to_its_first_value_in_record_order(live):
    assert live.initial == FIELDS
    assert [(n, type(v)) for n, v in live.initial] == [(n, type(v)) for n, v in FIELDS]


def test_load_binds_names_and_shares_one_client(live):
    m = live.module
    import telegram
    import telegram.ext
    assert m.Update is telegram.Update and m.ExtBot is telegram.ext.ExtBot
    assert m.Filters is telegram.ext.Filters and m.datetime is dt.datetime
    assert m.CustomedExtBot.__bases__ == (telegram.ext.ExtBot,)
    assert m.CustomedExtBot.__slots__ == ("lumora_trader_status",)
    # One slot and nothing else of its own: no constructor, no operations.
    assert [k for k in vars(m.CustomedExtBot) if not k.startswith("__")] == ["lumora_trader_status"]
    assert "__init__" not in vars(m.CustomedExtBot)
    # The status lives in the slot, the other fifteen fields as ordinary attributes.
    client_attrs = vars(live.bot.updater.bot)
    assert "lumora_trader_status" not in client_attrs
    assert all(name in client_attrs for name, _ in FIELDS[1:])
    assert isinstance(live.bot.updater, telegram.ext.Updater)
    assert type(live.bot.updater.bot) is m.CustomedExtBot
    assert live.bot.updater.dispatcher.bot is live.bot.updater.bot
    assert m.TELEGRAM_TOKEN == TOKEN and m.TELEGRAM_CHAT_ID == CHAT


def test_dispatcher_holds_the_ten_handlers_in_order(live):
    import telegram.ext as ext
    groups = live.bot.updater.dispatcher.handlers
    assert list(groups) == [0]
    handlers = groups[0]
    assert type(handlers[0]) is ext.MessageHandler and handlers[0].callback is live.module.echo
    words = ["stop", "balance", "positions", "orders", "deals", "cancel_order", "cancel_orders",
             "send_order", "close_positions"]
    assert [type(h) for h in handlers[1:]] == [ext.CommandHandler] * 9
    assert [h.command for h in handlers[1:]] == [[w] for w in words]
    assert [h.callback for h in handlers[1:]] == [getattr(live.module, w) for w in words]


def test_class_documentation_and_member_order(live):
    cls = live.module.TelegramBot
    lines = cls.__doc__.split("\n")
    assert len(lines) == 13 and lines[0] == "" and lines[-1] == "    "
    assert lines[1] == '    <Lumora-Trader TelegramBot> Available commands:"'
    assert lines[2] == "    1. /stop" and lines[11] == "    10. /help"
    assert lines[2:12] == [f"    {i}. /{w}" for i, w in enumerate(
        ["stop", "balance", "positions", "orders", "deals", "cancel_order", "cancel_orders",
         "send_order", "close_positions", "help"], start=1)]
    members = [k for k in vars(cls) if not k.startswith("__")]
    assert members == ["lumora_trader_status", "get_balance", "get_positions", "get_orders",
                       "num_orders_displayed", "active_orders", "get_deals", "num_deals_displayed",
                       "cancel_order", "cancel_order_id", "gateway_name", "cancel_orders",
                       "send_order", "order_string", "close_positions",
                       "close_positions_gateway_name", "close", "get_updates", "get_chat_id",
                       "send_message"]
    docs = {"echo": "Echo command", "stop": "/stop [no parameters]: Stop the engine",
            "balance": "/balance [no parameters]: Fetch balance",
            "positions": "/positions [no parameters]: Fetch positions of all gateways",
            "cancel_orders": "/cancel_orders [no parameters]: cancel all active orders", **USAGE}
    assert {name: getattr(live.module, name).__doc__ for name in docs} == docs


# -- commands --------------------------------------------------------------------------------

# (message, replies: ("stamp", suffix) or ("text", exact), fields changed from the first values)
COMMANDS = [
    ("/stop", [("stamp", "] Terminating Lumora-Trader...")], {"lumora_trader_status": "Terminated"}),
    ("/stop now please", [("stamp", "] Terminating Lumora-Trader...")],
     {"lumora_trader_status": "Terminated"}),
    ("/balance", [("stamp", "] Fetching balance...")], {"get_balance": True}),
    ("/balance x y", [("stamp", "] Fetching balance...")], {"get_balance": True}),
    ("/positions", [("stamp", "] Fetching positions...")], {"get_positions": True}),
    ("/cancel_orders all", [("stamp", "] Canceling all active orders...")], {"cancel_orders": True}),
    ("/close_positions", [("stamp", "] Closing positions...")], {"close_positions": True}),
    ("/close_positions GW", [("stamp", "] Closing positions...")],
     {"close_positions": True, "close_positions_gateway_name": "GW"}),
    ("/close_positions A B", [("text", USAGE["close_positions"])], {}),
    ("/send_order HK.00700,100,l,o,l,FUTU,350.5,None",
     [("stamp", "] Send order (['HK.00700,100,l,o,l,FUTU,350.5,None'])...")],
     {"send_order": True, "order_string": "HK.00700,100,l,o,l,FUTU,350.5,None"}),
    ("/send_order ,,,,,,,", [("stamp", "] Send order ([',,,,,,,'])...")],
     {"send_order": True, "order_string": ",,,,,,,"}),
    ("/send_order a,b,c,d,e,f,g", [("text", USAGE["send_order"])], {}),
    ("/send_order a,b,c,d,e,f,g,h,i", [("text", USAGE["send_order"])], {}),
    ("/send_order a,b,c,d, e,f,g,h", [("text", USAGE["send_order"])], {}),
    ("/send_order", [("text", USAGE["send_order"])], {}),
    ("/cancel_order 123 GW", [("stamp", "] Canceling order: order_id=123,gateway_name=GW...")],
     {"cancel_order": True, "cancel_order_id": "123", "gateway_name": "GW"}),
    ("/cancel_order \ud800x G\u00e9", [("stamp", "] Canceling order: order_id=\ud800x,gateway_name=G\u00e9...")],
     {"cancel_order": True, "cancel_order_id": "\ud800x", "gateway_name": "G\u00e9"}),
    ("/cancel_order 123", [("text", USAGE["cancel_order"])], {}),
    ("/cancel_order 1 2 3", [("text", USAGE["cancel_order"])], {}),
    ("/deals", [("stamp", "] Fetching deals (num_deals_displayed=1)...")], {"get_deals": True}),
    ("/deals 5", [("stamp", "] Fetching deals (num_deals_displayed=5)...")],
     {"get_deals": True, "num_deals_displayed": 5}),
    ("/deals -3", [("stamp", "] Fetching deals (num_deals_displayed=-3)...")],
     {"get_deals": True, "num_deals_displayed": -3}),
    ("/deals +07", [("stamp", "] Fetching deals (num_deals_displayed=7)...")],
     {"get_deals": True, "num_deals_displayed": 7}),
    ("/deals 1_000", [("stamp", "] Fetching deals (num_deals_displayed=1000)...")],
     {"get_deals": True, "num_deals_displayed": 1000}),
    ("/deals \u0664\u0662", [("stamp", "] Fetching deals (num_deals_displayed=42)...")],
     {"get_deals": True, "num_deals_displayed": 42}),
    ("/deals 0", [("stamp", "] Fetching deals (num_deals_displayed=0)...")],
     {"get_deals": True, "num_deals_displayed": 0}),
    ("/deals 123456789012345678901234567890",
     [("stamp", "] Fetching deals (num_deals_displayed=123456789012345678901234567890)...")],
     {"get_deals": True, "num_deals_displayed": 123456789012345678901234567890}),
    *[(f"/deals {w}", [("text", USAGE["deals"])], {})
      for w in ["5.0", "five", "1__0", "_1", "1_", "-", "+", "0x10", "1 2"]],
    ("/orders", [("stamp", "] []..."),
                 ("stamp", "] Fetching orders (active_orders=False, num_orders_displayed=1)...")],
     {"get_orders": True}),
    ("/orders -a 7", [("stamp", "] ['-a', '7']..."),
                      ("stamp", "] Fetching orders (active_orders=True, num_orders_displayed=7)...")],
     {"get_orders": True, "active_orders": True, "num_orders_displayed": 7}),
    ("/orders 7 -a", [("stamp", "] ['7', '-a']..."),
                      ("stamp", "] Fetching orders (active_orders=True, num_orders_displayed=7)...")],
     {"get_orders": True, "active_orders": True, "num_orders_displayed": 7}),
    ("/orders -a", [("stamp", "] ['-a']..."),
                    ("stamp", "] Fetching orders (active_orders=True, num_orders_displayed=1)...")],
     {"get_orders": True, "active_orders": True}),
    ("/orders 7", [("stamp", "] ['7']..."),
                   ("stamp", "] Fetching orders (active_orders=False, num_orders_displayed=7)...")],
     {"get_orders": True, "num_orders_displayed": 7}),
    ("/orders -a -0_5", [("stamp", "] ['-a', '-0_5']..."),
                         ("stamp", "] Fetching orders (active_orders=True, num_orders_displayed=-5)...")],
     {"get_orders": True, "active_orders": True, "num_orders_displayed": -5}),
    *[(f"/orders {ws}", [("stamp", f"] {words}..."), ("text", USAGE["orders"])], {})
      for ws, words in [("7 8", "['7', '8']"), ("-a -a", "['-a', '-a']"), ("-a x", "['-a', 'x']"),
                        ("-A", "['-A']"), ("x", "['x']"), ("1 2 3", "['1', '2', '3']"),
                        ("it's", "[\"it's\"]"), ("a\\b", "['a\\\\b']"),
                        ("x\u200by", "['x\\u200by']"), ("\u00e9t\u00e9", "['\u00e9t\u00e9']")]],
]


@pytest.mark.parametrize("text,replies,changed", COMMANDS,
                         ids=[c[0].encode("ascii", "backslashreplace").decode() for c in COMMANDS])
def test_command_from_the_configured_chat(fresh, text, replies, changed):
    got = fresh.say(text, len(replies))
    for reply, (kind, expected) in zip(got, replies):
        if kind == "stamp":
            check_stamp(reply, expected)
        else:
            assert reply == expected
    assert fresh.fields() == typed({**INITIAL, **changed})
    assert fresh.api.sent_keys == [["chat_id", "text"]] * len(replies)  # library defaults otherwise
    sent, marker = fresh.say_unanswered("/help")  # and nothing more came
    assert sent == [(CHAT, "[ECHO] " + marker)]


@pytest.mark.parametrize("text", ["/stop", "/balance", "/orders -a 3", "/deals 4",
                                  "/cancel_order 1 GW", "/send_order ,,,,,,,",
                                  "/close_positions GW", "hello"])
@pytest.mark.parametrize("how", ["other chat", "edited", "edited other chat"])
def test_other_chats_and_edits_get_nothing(fresh, caplog, text, how):
    chat = 20002 if "other" in how else CHAT
    with caplog.at_level(logging.WARNING):
        sent, marker = fresh.say_unanswered(text, chat=chat, edited="edited" in how)
    assert sent == [(CHAT, "[ECHO] " + marker)]
    assert fresh.fields() == typed(INITIAL)
    assert not [r for r in caplog.records if r.name.startswith("telegram.ext")]


@pytest.mark.parametrize("text", ["/help", "/start", "/unknown 1 2"])
def test_unregistered_commands_are_neither_answered_nor_echoed(fresh, text):
    sent, marker = fresh.say_unanswered(text)
    assert sent == [(CHAT, "[ECHO] " + marker)]
    assert fresh.fields() == typed(INITIAL)


@pytest.mark.parametrize("text", ["hello", "  leading blanks\nand a second line", "caf\u00e9 \u2603"])
def test_plain_text_is_echoed_unchanged(fresh, text):
    assert fresh.say(text, 1) == ["[ECHO] " + text]
    assert fresh.fields() == typed(INITIAL)


def test_group_member_in_the_configured_chat_is_acted_on(fresh):
    got = fresh.say("/balance", 1, user_id=555, chat_type="group")
    check_stamp(got[0], "] Fetching balance...")
    assert fresh.bot.get_balance is True


def test_fields_keep_what_was_written_until_something_writes_again(fresh):
    fresh.say("/orders -a", 2)
    got = fresh.say("/orders 7", 2)
    check_stamp(got[1], "] Fetching orders (active_orders=True, num_orders_displayed=7)...")

    fresh.say("/close_positions GW", 1)
    fresh.say("/close_positions", 1)
    assert fresh.bot.close_positions_gateway_name == "GW"

    # The engine serves and lowers; the next command raises again and sees engine-set values.
    fresh.bot.get_orders = False
    fresh.bot.num_orders_displayed = 3
    got = fresh.say("/orders", 2)
    check_stamp(got[1], "] Fetching orders (active_orders=True, num_orders_displayed=3)...")
    assert fresh.bot.get_orders is True

    fresh.say("/deals 9", 1)
    assert fresh.bot.num_deals_displayed == 9


def test_stop_changes_only_the_status_and_polling_goes_on(fresh):
    fresh.say("/stop", 1)
    got = fresh.say("/stop", 1)
    check_stamp(got[0], "] Terminating Lumora-Trader...")
    got = fresh.say("/balance", 1)
    check_stamp(got[0], "] Fetching balance...")
    assert fresh.fields() == typed({**INITIAL, "lumora_trader_status": "Terminated", "get_balance": True})


def test_reply_at_a_whole_second_has_no_fraction(fresh, monkeypatch):
    class WholeSecond(dt.datetime):
        @classmethod
        def now(cls, tz=None):
            return dt.datetime(2024, 5, 6, 7, 8, 9)

    monkeypatch.setattr(fresh.module, "datetime", WholeSecond)
    assert fresh.say("/balance", 1) == ["[2024-05-06 07:08:09] Fetching balance..."]


def test_refused_reply_ends_the_handler_after_its_writes(fresh, caplog):
    instruction = "A" * 4090 + ",1,l,o,m,GW,,"
    with caplog.at_level(logging.ERROR):
        sent, marker = fresh.say_unanswered("/send_order " + instruction)
    assert sent == [(CHAT, "[ECHO] " + marker)]
    assert fresh.bot.order_string == instruction and fresh.bot.send_order is True
    errors = [r for r in caplog.records if r.exc_info]
    assert errors and type(errors[0].exc_info[1]).__name__ == "BadRequest"


# -- requests still waiting -----------------------------------------------------------------

# (flag, refusal, first command, its acknowledgement, the fields it stores; the same for a second)
WAITING = [
    ("send_order", "] Previous order still waiting, try again later...",
     "/send_order A,1,l,o,m,GW,,", "] Send order (['A,1,l,o,m,GW,,'])...",
     {"order_string": "A,1,l,o,m,GW,,"},
     "/send_order B,2,s,c,l,GX,9.5,", "] Send order (['B,2,s,c,l,GX,9.5,'])...",
     {"order_string": "B,2,s,c,l,GX,9.5,"}),
    ("cancel_order", "] Previous cancel request still waiting, try again later...",
     "/cancel_order 11 GW", "] Canceling order: order_id=11,gateway_name=GW...",
     {"cancel_order_id": "11", "gateway_name": "GW"},
     "/cancel_order 22 GX", "] Canceling order: order_id=22,gateway_name=GX...",
     {"cancel_order_id": "22", "gateway_name": "GX"}),
]
WAITING_IDS = [w[0] for w in WAITING]


@pytest.mark.parametrize("flag,refusal,first,first_ack,first_fields,second,second_ack,second_fields",
                         WAITING, ids=WAITING_IDS)
def test_a_request_still_waiting_is_not_replaced(fresh, flag, refusal, first, first_ack, first_fields,
                                                 second, second_ack, second_fields):
    # Back to back, before an engine has served anything: the second is refused, the first kept.
    start = len(fresh.api.sent)
    fresh.api.push_message(first, CHAT)
    fresh.api.push_message(second, CHAT)
    got = [t for _, t in fresh.api.wait_sent(start + 2)[start:]]
    check_stamp(got[0], first_ack)
    check_stamp(got[1], refusal)
    assert fresh.fields() == typed({**INITIAL, **first_fields, flag: True})
    # Refused again while it still waits; malformed arguments still get their usage text.
    check_stamp(fresh.say(second, 1)[0], refusal)
    assert fresh.say(f"/{flag}", 1) == [USAGE[flag]]
    assert fresh.fields() == typed({**INITIAL, **first_fields, flag: True})
    # Once the engine has served it and lowered the flag, the next one is taken.
    setattr(fresh.bot, flag, False)
    check_stamp(fresh.say(second, 1)[0], second_ack)
    assert fresh.fields() == typed({**INITIAL, **second_fields, flag: True})


class HeldClient:
    """A stand-in client whose first write of `held` waits (with the GIL free) until the test lets
    it go, the way any write through the real client's own __setattr__ can hand the GIL to
    another thread. `failing` makes that first write fail instead."""

    def __init__(self, held, failing=False):
        for name, value in FIELDS:
            object.__setattr__(self, name, value)
        object.__setattr__(self, "held", held)
        object.__setattr__(self, "failing", failing)
        object.__setattr__(self, "in_write", threading.Event())
        object.__setattr__(self, "go", threading.Event())
        object.__setattr__(self, "sent", [])

    def __setattr__(self, name, value):
        if name == self.held and not self.in_write.is_set():
            self.in_write.set()
            if self.failing:
                raise OSError("write refused")
            self.go.wait(5)
        object.__setattr__(self, name, value)

    def send_message(self, chat_id, text):
        self.sent.append(text)


def handle(module, command, client):
    word, *args = command[1:].split()
    update = SimpleNamespace(message=SimpleNamespace(text=command),
                             effective_chat=SimpleNamespace(id=CHAT))
    getattr(module, word)(update, SimpleNamespace(args=args, bot=client))


@pytest.mark.parametrize("flag,refusal,first,first_ack,first_fields,second,second_ack,second_fields",
                         WAITING, ids=WAITING_IDS)
def test_a_second_handler_on_another_thread_cannot_slip_in(live, flag, refusal, first, first_ack,
                                                           first_fields, second, second_ack,
                                                           second_fields):
    client = HeldClient(next(iter(first_fields)))
    errors = []

    def run_first():
        try:
            handle(live.module, first, client)
        except BaseException as exc:  # reported below
            errors.append(exc)

    worker = threading.Thread(target=run_first)
    worker.start()
    try:
        assert client.in_write.wait(5), "the first handler never wrote its payload"
        # The first is half-way through its writes, its flag not yet raised.
        handle(live.module, second, client)
    finally:
        client.go.set()
        worker.join(5)
    assert not errors and not worker.is_alive()
    assert len(client.sent) == 2
    check_stamp(client.sent[0], refusal)
    check_stamp(client.sent[1], first_ack)
    assert {name: getattr(client, name) for name in [flag, *first_fields]} == {flag: True,
                                                                               **first_fields}


@pytest.mark.parametrize("flag,refusal,first,first_ack,first_fields,second,second_ack,second_fields",
                         WAITING, ids=WAITING_IDS)
def test_a_handler_that_failed_does_not_block_the_next(live, flag, refusal, first, first_ack,
                                                       first_fields, second, second_ack,
                                                       second_fields):
    client = HeldClient(next(iter(first_fields)), failing=True)
    with pytest.raises(OSError, match="write refused"):
        handle(live.module, first, client)
    assert client.sent == [] and getattr(client, flag) is False
    handle(live.module, second, client)
    check_stamp(client.sent[0], second_ack)
    assert {name: getattr(client, name) for name in [flag, *second_fields]} == {flag: True,
                                                                                **second_fields}


# -- engine side -----------------------------------------------------------------------------

FLAG_VALUES = [(True, True), (False, False), (None, False), (0, False), ("", False), ([], False),
               (5, True), ("no", True), ([0], True)]


@pytest.mark.parametrize("value,stored", FLAG_VALUES)
@pytest.mark.parametrize("flag", ["get_balance", "active_orders", "close_positions"])
def test_flag_setters_store_the_truth_value(fresh, flag, value, stored):
    setattr(fresh.bot, flag, value)
    assert getattr(fresh.bot, flag) is stored
    assert getattr(fresh.bot.updater.bot, flag) is stored


@pytest.mark.parametrize("field,value", [("num_orders_displayed", 5), ("cancel_order_id", None),
                                         ("order_string", ""), ("gateway_name", "GW"),
                                         ("num_deals_displayed", 2.5)])
def test_value_setters_store_unchanged(fresh, field, value):
    marker = [value]
    setattr(fresh.bot, field, marker)
    assert getattr(fresh.bot, field) is marker
    setattr(fresh.bot, field, value)
    assert getattr(fresh.bot, field) == value and type(getattr(fresh.bot, field)) is type(value)


class Text(str):
    pass


@pytest.mark.parametrize("value,got", [(None, "NoneType"), (1, "int"), (Text("Terminated"), "Text")])
def test_status_setter_refuses_anything_but_text(fresh, value, got):
    with pytest.raises(TypeError) as err:
        fresh.bot.lumora_trader_status = value
    assert str(err.value) == f"Argument 'val' has incorrect type (expected str, got {got})"
    assert fresh.bot.lumora_trader_status == "Running"
    fresh.bot.lumora_trader_status = "Terminated"
    assert fresh.bot.lumora_trader_status == "Terminated"


def test_flag_setter_error_keeps_the_field(fresh):
    class Bad:
        def __bool__(self):
            raise ZeroDivisionError("no truth")

    fresh.bot.get_deals = True
    with pytest.raises(ZeroDivisionError):
        fresh.bot.get_deals = Bad()
    assert fresh.bot.get_deals is True


def test_properties_have_no_deleter(fresh):
    with pytest.raises(AttributeError):
        del fresh.bot.get_balance
    assert fresh.bot.get_balance is False


@pytest.mark.parametrize("args,kwargs,chat", [
    (("hi",), {}, CHAT), (("hi", 12.7), {}, 12), (("hi",), {"chat_id": True}, 1),
    ((), {"msg": "hi", "chat_id": -1001234}, -1001234), (("",), {}, CHAT),
])
def test_send_message_sends_to_the_chat(fresh, args, kwargs, chat):
    assert fresh.bot.send_message(*args, **kwargs) is None
    assert fresh.api.sent == [(chat, kwargs.get("msg", args[0] if args else None))]
    assert fresh.api.sent_keys == [["chat_id", "text"]]


@pytest.mark.parametrize("args,kwargs,error", [
    (("hi", "12"), {}, "Argument 'chat_id' has incorrect type (expected int, got str)"),
    (("hi", None), {}, "Argument 'chat_id' has incorrect type (expected int, got NoneType)"),
    ((None,), {}, "Argument 'msg' has incorrect type (expected str, got NoneType)"),
    ((Text("hi"),), {}, "Argument 'msg' has incorrect type (expected str, got Text)"),
    ((None, "x"), {}, "Argument 'chat_id' has incorrect type (expected int, got str)"),
    ((), {}, "TelegramBot.send_message() missing 1 required positional argument: 'msg'"),
    (("a", 1, 2), {}, "TelegramBot.send_message() takes from 2 to 3 positional arguments but 4 were given"),
    (("a",), {"text": "b"}, "TelegramBot.send_message() got an unexpected keyword argument 'text'"),
])
def test_send_message_refuses_bad_arguments_before_sending(fresh, args, kwargs, error):
    with pytest.raises(TypeError) as err:
        fresh.bot.send_message(*args, **kwargs)
    assert str(err.value) == error
    time.sleep(0.05)
    assert fresh.api.sent == []


def test_constructor_refuses_a_token_that_is_not_exactly_text(live):
    for value, got in [(123, "int"), (Text(TOKEN), "Text"), (None, "NoneType")]:
        with pytest.raises(TypeError) as err:
            live.module.TelegramBot(token=value)
        assert str(err.value) == f"Argument 'token' has incorrect type (expected str, got {got})"
    with pytest.raises(TypeError) as err:
        live.module.TelegramBot()
    assert str(err.value) == "TelegramBot.__init__() missing 1 required positional argument: 'token'"


def test_a_second_bot_has_its_own_client_and_state(fresh):
    fresh.bot.get_balance = True
    second = fresh.module.TelegramBot(TOKEN)
    try:
        assert second.updater.bot is not fresh.bot.updater.bot
        assert [(n, getattr(second, n)) for n, _ in FIELDS] == FIELDS
        assert [type(getattr(second, n)) for n, _ in FIELDS] == [type(v) for _, v in FIELDS]
        second.get_positions = True
        assert fresh.bot.get_positions is False and fresh.bot.get_balance is True
        assert not hasattr(second, "updates")
    finally:
        second.close()
    assert second.get_positions is True  # properties keep working after close
