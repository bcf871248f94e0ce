"""Telegram control bot against a local stand-in of the Bot API (nothing leaves this machine).

An operator's chat commands raise requests; a small engine loop polls them through the bot's
properties, answers in the chat with send_message and lowers what it served.
"""
import os
import sys
import time
from pathlib import Path

TITLE = "Telegram control bot (local stand-in service)"

SUPPORT = Path(__file__).resolve().parents[2] / "tests" / "telegram"


def run(output_dir):
    sys.path.insert(0, str(SUPPORT))
    from fake_bot_api import FakeBotApi, point_library_at

    import lumora_trader_config as cfg

    for proxy in ("HTTPS_PROXY", "https_proxy"):
        os.environ.pop(proxy, None)
    chat = cfg.TELEGRAM_CHAT_ID
    api = FakeBotApi(cfg.TELEGRAM_TOKEN).start()
    restore = point_library_at(api.base_url)
    try:
        from lumora_trader.plugins.telegram import bot as bot_module
        bot = bot_module.bot

        # The second order comes before the engine has served the first: the bot keeps the first
        # and says so, rather than replace it.
        operator = ["hello engine", "/balance", "/orders -a 5", "/deals 1 2",
                    "/send_order HK.00700,100,l,o,l,FUTU,350.5,None",
                    "/send_order HK.00005,400,s,o,l,FUTU,61.2,None", "/stop"]
        not_served_yet = {"/send_order HK.00700,100,l,o,l,FUTU,350.5,None"}
        transcript = []
        for text in operator:
            start = len(api.sent)
            api.push_message(text, chat)
            transcript.append(f"operator> {text}")
            replies = 2 if text.startswith("/orders") else 1
            for _, reply in api.wait_sent(start + replies)[start:]:
                transcript.append(f"bot     > {reply}")

            # The engine's side: serve what was asked, answer, lower the flag.
            start = len(api.sent)
            if text in not_served_yet:
                continue
            if bot.get_balance:
                bot.send_message("cash: 1,000,000.00 HKD")
                bot.get_balance = False
            elif bot.get_orders:
                bot.send_message(f"{bot.num_orders_displayed} alive orders: (none)"
                                 if bot.active_orders else "orders: (none)")
                bot.get_orders = False
            elif bot.send_order:
                bot.send_message(f"order accepted: {bot.order_string.split(',')[0]}")
                bot.send_order = False
            elif bot.lumora_trader_status == "Terminated":
                bot.send_message("engine stopping")
            else:
                continue
            for _, reply in api.wait_sent(start + 1)[start:]:
                transcript.append(f"engine  > {reply}")

        started = time.monotonic()
        bot.close()
        transcript.append(f"(polling stopped in {time.monotonic() - started:.1f} s)")
    finally:
        restore()
        api.close()

    out = Path(output_dir) / "telegram_chat.txt"
    out.write_text("\n".join(transcript) + "\n", encoding="utf-8")
    print("\n".join(transcript))
    print("Saved to " + str(out))
