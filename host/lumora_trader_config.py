"""Stand-in for the framework's configuration module.

Tests rebind these names (for example DB["sqlite3"] to a temporary folder); the modules read them
when they need them.
"""
import os
import tempfile

DB = {"sqlite3": os.environ.get("LUMORA_DB_DIR", tempfile.gettempdir())}

TELEGRAM_TOKEN = "123456789:stand-in-token"
TELEGRAM_CHAT_ID = 10001
