"""Plain-Python readings of what the native parsers promise, built on the host's own parsers."""
import ast
import csv
from datetime import datetime

NOTICE = " is not a valid date format! Return default datetime instead."
ZONE_WORDS = ("UTC", "GMT")


# --- literal cells ------------------------------------------------------------------------------

def _continues_name(ch):
    return ch != "" and ("a" + ch).isidentifier()


def _skip_quoted(text, i):
    """Index just past the quoted text starting at text[i] (its end when it never closes)."""
    quote = text[i] * 3 if text.startswith(text[i] * 3, i) else text[i]
    j = i + len(quote)
    while j < len(text):
        if text[j] == "\\":
            j += 2
        elif text.startswith(quote, j):
            return j + len(quote)
        elif len(quote) == 1 and text[j] == "\n":
            return j  # a one-quote text ends at the line end (it is a syntax error anyway)
        else:
            j += 1
    return len(text)


def bare_nan_to_none(text):
    """Every `nan` that stands as a name of its own outside quoted texts, written None."""
    out, i = [], 0
    while i < len(text):
        ch = text[i]
        if ch in "'\"#":
            # A quoted text, or a comment up to its line end: nothing inside is a name.
            j = _skip_quoted(text, i) if ch != "#" else text.find("\n", i)
            j = len(text) if j < 0 else j
            out.append(text[i:j])
            i = j
        elif (text.startswith("nan", i) and not _continues_name(text[i - 1] if i else "")
              and not _continues_name(text[i + 3:i + 4])):
            out.append("None")
            i += 3
        elif _continues_name(ch):
            # A whole name (or number) at once, so that a quote right after a prefix such as
            # r or b opens a quoted text and "nan" inside a longer name stays.
            j = i + 1
            while j < len(text) and _continues_name(text[j]):
                j += 1
            out.append(text[i:j])
            i = j
        else:
            out.append(ch)
            i += 1
    return "".join(out)


def string_to_numbers(x):
    text = x if isinstance(x, str) else str(x)
    return ast.literal_eval(bare_nan_to_none(text))


# --- date-time texts ----------------------------------------------------------------------------

def try_parsing_datetime(text, formats, fallback, default=None):
    """The tolerant reading: formats in table order, then the zone-word second chance, then the
    notice and the default (the caller supplies a default, so the answer never depends on now)."""
    for fmt in formats:
        try:
            return datetime.strptime(text, fmt)
        except ValueError:
            pass
    head_and_word = text.strip().rsplit(" ", 1)
    if len(head_and_word) == 2 and ("/" in head_and_word[1] or head_and_word[1] in ZONE_WORDS):
        for fmt in fallback:
            try:
                return datetime.strptime(head_and_word[0], fmt)
            except ValueError:
                pass
    print(text + NOTICE)
    if default is None or isinstance(default, datetime):
        return default
    raise ValueError(f"default = {default} is of type {type(default)}, only datetime is valid.")


# --- signal texts -------------------------------------------------------------------------------

def get_signal_from_action(actions):
    cell = ast.literal_eval(actions)
    if type(cell) not in (list, tuple):
        raise TypeError("an action cell holds a list of action texts")
    signal = ""
    for gw_idx, text in enumerate(cell):
        if type(text) is not str:
            raise TypeError("an action text is a text")
        records = [ast.literal_eval(part) for part in text.split("|") if part]
        for record in records:
            offset, side = record["offset"], record["side"]
            if offset == "OPEN":
                position = str(side)
            else:
                # Closing: the side of the position closed. Offsets other than OPEN and CLOSE lie
                # outside the action format; they are read as closing, as the module does.
                position = "LONG" if side == "SHORT" else "SHORT"
            piece = f"gw{gw_idx + 1}_{str(record['sec'])}_{str(offset)}_{position}|"
            if piece not in signal:
                signal += piece
    return signal[:-1]


# --- CSV records --------------------------------------------------------------------------------

def read_row_from_csv(filename, row):
    row = int(row)
    with open(filename, "r") as f:
        reader = csv.reader(f)
        counter = 0
        while counter < row:
            current = next(reader)
            counter += 1
        return current  # noqa: F821 - unbound for a row of 0 or less, as promised
