"""Input generators: literal texts written many legal (and some illegal) ways, date-time texts,
action cells, CSV bytes, and mutations that push any text off its happy path."""
import csv
import io
import math
from datetime import datetime, timedelta

from hypothesis import strategies as st

# Characters that change how a parser reads a text: quotes, separators, line ends, the blanks
# that Python's and pandas' readers treat differently, NUL, a lone surrogate, non-ASCII digits
# and letters that fold to ASCII ones.
AWKWARD = ["'", '"', ",", "|", "[", "]", "{", "}", "(", ")", ":", "\\", "#", "_", ".", "-", "+",
           "e", "j", "x", "0", "9", "n", "a", "nan", "None", "NaN", " ", "\t", "\n", "\r", "\r\n",
           "\x0b", "\x0c", "\x00", "\x1c", "\x85", "\xa0", "\u2028", "\u3000", "\ufeff", "\ud800",
           "\udcff", "é", "\u0663", "\uff11", "\u212a", "\u017f", "\U0001f600"]


def rarely(draw, one_in):
    """True about once in `one_in` draws, and False for the shrinker's favourite, the smallest."""
    return draw(st.integers(1, one_in)) == one_in


blanks = st.sampled_from(["", "", "", " ", "  ", "\t", "\x0c", "\n", " \\\n "])


def awkward_text(max_size=12):
    return st.lists(st.one_of(st.sampled_from(AWKWARD),
                              st.characters(exclude_categories=(), max_codepoint=0x10FFFF)),
                    max_size=max_size).map("".join)


def plain_text(max_size=8):
    return st.one_of(st.text(max_size=max_size), awkward_text(max_size))


scalars = st.one_of(
    st.none(), st.booleans(),
    st.integers(-5, 300),
    st.integers(-2 ** 70, 2 ** 70),
    st.sampled_from([2 ** 53 + 1, -(2 ** 63), 2 ** 63 - 1, 2 ** 64, 10 ** 30]),
    st.floats(allow_nan=True, allow_infinity=True),
    st.sampled_from([0.1, -0.0, 1e-320, 1.7976931348623157e308, 123456.789]),
    st.complex_numbers(max_magnitude=1e6, allow_nan=False),
    plain_text(), st.binary(max_size=6))


def values():
    hashable = st.one_of(st.none(), st.booleans(), st.integers(), plain_text(),
                         st.floats(allow_nan=False))
    return st.recursive(
        scalars,
        lambda inner: st.one_of(
            st.lists(inner, max_size=4), st.lists(inner, max_size=4).map(tuple),
            st.dictionaries(hashable, inner, max_size=3),
            st.sets(hashable, max_size=3)),
        max_leaves=12)


@st.composite
def render(draw, value):
    """The text of `value` as a literal, in one of the many ways the host's parser reads it."""
    sp = lambda: draw(blanks)  # noqa: E731 - blanks between tokens, drawn afresh each time
    t = type(value)
    if value is None or t is bool:
        return draw(st.sampled_from(["{}", "({})", "( {} )"])).format(value)
    if t is int:
        forms = [repr(value), f"{value:_}", hex(value), oct(value), bin(value),
                 "+" + repr(value) if value >= 0 else "-" + sp() + repr(-value),
                 "0" * draw(st.integers(1, 3)) + repr(value) if value > 0 else repr(value)]
        return draw(st.sampled_from(forms))
    if t is float:
        if math.isnan(value):
            return draw(st.sampled_from(["nan", "NaN", "float('nan')"]))
        if math.isinf(value):
            return draw(st.sampled_from(["inf", "1e400", "-1e400", "Infinity"])) if value > 0 \
                else draw(st.sampled_from(["-1e400", "-inf"]))
        r = repr(value)
        forms = [r, f"{value:.17e}", f"{value:e}", r.replace("0.", ".", 1) if r[:2] == "0." else r]
        return draw(st.sampled_from(forms))
    if t is complex:
        return draw(st.sampled_from([repr(value), f"{value.real!r}+{value.imag!r}j",
                                     f"{value.imag!r}j"]))
    if t is str:
        forms = [repr(value), '"' + repr(value)[1:-1].replace('"', '\\"') + '"',
                 "'''" + repr(value)[1:-1] + "'''", "u" + repr(value)]
        if "\\" not in repr(value) and "'" not in value:
            forms.append("r'" + value + "'")
        text = draw(st.sampled_from(forms))
        if len(value) > 1 and draw(st.booleans()):
            cut = draw(st.integers(1, len(value) - 1))
            text = repr(value[:cut]) + sp() + repr(value[cut:])  # adjacent texts join
        return text
    if t is bytes:
        return repr(value)
    if t in (list, tuple, set):
        # A set's order follows the hashes of its texts, which differ between processes: drawing
        # in that order would make a stored case replay differently.
        items = [draw(render(v)) for v in (sorted(value, key=repr) if t is set else value)]
        if t is set:
            if not items:
                return "set()" if draw(st.booleans()) else "{}"
            opening, closing = "{", "}"
        else:
            opening, closing = ("[", "]") if t is list else ("(", ")")
        body = items[0] if items else ""
        for item in items[1:]:
            body += sp() + "," + sp() + item
        trailing = "," if items and (t is tuple and len(items) == 1 or draw(st.booleans())) else ""
        return opening + sp() + body + trailing + sp() + closing
    if t is dict:
        pairs = [draw(render(k)) + sp() + ":" + sp() + draw(render(v)) for k, v in value.items()]
        return "{" + sp() + (sp() + "," + sp()).join(pairs) + sp() + "}"
    return repr(value)


@st.composite
def mutated(draw, text, max_edits=3):
    """`text` with a few edits: characters from AWKWARD put in, spans cut out or repeated."""
    for _ in range(draw(st.integers(0, max_edits))):
        at = draw(st.integers(0, len(text)))
        kind = draw(st.sampled_from(["insert", "delete", "repeat", "replace"]))
        if kind == "insert":
            text = text[:at] + draw(st.sampled_from(AWKWARD)) + text[at:]
        elif kind == "replace":
            text = text[:at] + draw(st.sampled_from(AWKWARD)) + text[at + 1:]
        else:
            end = draw(st.integers(at, min(len(text), at + 8)))
            text = text[:at] + (text[at:end] * 2 if kind == "repeat" else "") + text[end:]
    return text


def literal_texts():
    """Texts of literals, about half of them edited so that they may no longer be one."""
    return values().flatmap(render).flatmap(
        lambda text: st.one_of(st.just(text), mutated(text)))


# --- date-time texts ----------------------------------------------------------------------------

def _digits(n):
    return st.integers(0, 10 ** n - 1).map(lambda v: f"{v:0{n}d}")


date_parts = st.fixed_dictionaries({
    "Y": st.one_of(st.sampled_from(["2023", "1999", "0001", "9999", "0000"]), _digits(4),
                   _digits(3), _digits(5)),
    "m": st.one_of(st.sampled_from(["01", "1", "12", "13", "00"]), _digits(2)),
    "d": st.one_of(st.sampled_from(["01", "9", "28", "29", "30", "31", "32", " 5"]), _digits(2)),
    "H": st.one_of(st.sampled_from(["00", "7", "23", "24"]), _digits(2)),
    "M": st.one_of(st.sampled_from(["00", "5", "59", "60"]), _digits(2)),
    "S": st.one_of(st.sampled_from(["00", "5", "59", "60", "61"]), _digits(2)),
    "f": st.one_of(st.just(""), st.integers(1, 7).flatmap(_digits).map(lambda d: "." + d),
                   st.just(".")),
})
# Zone words of the table in their own and other letter cases and forms, and words outside it.
zone_words = st.sampled_from([
    "", "Asia/Hong_Kong", "Asia/Shanghai", "US/Eastern", "US/Central", "asia/hong_kong",
    "US/EASTERN", "US/\u212aentral", "Asia/\u017fhanghai", "UTC", "GMT", "utc", "Europe/Paris", "/",
    "Asia/Hong_Kong ", "X"])
date_blanks = st.sampled_from([" ", "  ", "   ", "\t", "\n", "\x0b", "\x0c", "\x1c", "\x85", "\xa0",
                               "\u2000", "\u3000", " \t", ""])


ARABIC_INDIC = str.maketrans("0123456789", "".join(chr(0x660 + d) for d in range(10)))


@st.composite
def datetime_texts(draw):
    p = draw(date_parts)
    date = draw(st.sampled_from(["{Y}-{m}-{d}", "{Y}{m}{d}", "{m}/{d}/{Y}"])).format(**p)
    clock = draw(st.sampled_from(["{H}:{M}:{S}{f}", "{H}:{M}:{S}", "{H}:{M}", ""])).format(**p)
    text = date + (draw(date_blanks) + clock if clock else "")
    zone = draw(zone_words)
    if zone:
        text += draw(date_blanks) + zone
    if rarely(draw, 8):
        text = text.translate(ARABIC_INDIC)  # the host's pattern reader takes any decimal digit
    if draw(st.booleans()):
        text = draw(mutated(text, max_edits=2))
    if rarely(draw, 6):
        text = draw(st.sampled_from([" ", "\t", "\n", ""])) + text + draw(
            st.sampled_from([" ", "\t", "\n", ""]))
    return text


# --- action cells -------------------------------------------------------------------------------

side_texts = st.one_of(st.sampled_from(["LONG", "SHORT", "long", "", "gw", "a|b", "x_y"]),
                       plain_text(6), st.integers(-3, 3), st.none())
offset_texts = st.one_of(st.sampled_from(["OPEN", "CLOSE", "OPEN", "CLOSE", "open", "NONE"]),
                         plain_text(4), st.integers(0, 1))


# Made once: a recursive strategy built afresh inside each draw replays inconsistently.
extra_values = values()


@st.composite
def action_records(draw):
    record = {}
    keys = draw(st.permutations(["sec", "offset", "side", "qty", "close", "no", "extra"]))
    for key in keys:
        if key in ("sec", "offset", "side") and rarely(draw, 31):
            continue  # now and then a record without a key that is read
        if key == "sec":
            record[key] = draw(st.one_of(st.sampled_from(["AAA", "BBB", "CCC", "ES"]),
                                         plain_text(6), st.floats(allow_nan=False), st.integers()))
        elif key == "offset":
            record[key] = draw(offset_texts)
        elif key == "side":
            record[key] = draw(side_texts)
        elif key in ("qty", "no"):
            record[key] = draw(st.integers(0, 5))
        elif key == "close":
            record[key] = draw(st.floats(-1e6, 1e6))
        elif draw(st.booleans()):
            record[key] = draw(extra_values)
    return record


@st.composite
def action_texts(draw):
    parts = []
    for record in draw(st.lists(action_records(), max_size=3)):
        parts.append(draw(render(record)) + "|" + draw(st.sampled_from(["", "", "|", " ", "||"])))
    return "".join(parts)


@st.composite
def action_cells(draw):
    texts = draw(st.lists(action_texts(), max_size=11))
    cell = draw(render(tuple(texts) if rarely(draw, 10) else texts))
    return draw(mutated(cell)) if rarely(draw, 4) else cell


# --- CSV bytes ----------------------------------------------------------------------------------

CSV_PIECES = [b"a", b"1", b"x y", b",", b",", b'"', b'"', b'""', b"\n", b"\n", b"\r", b"\r\n",
              b" ", b"\t", b"\x00", b"\xff", b"\xc3\xa9", b"\xe2\x80\xa8", b"\x0c", b"\x1c",
              b"\xef\xbb\xbf", b"\xed\xa0\x80", b"'", b"\\"]


@st.composite
def csv_bytes(draw):
    pieces = draw(st.lists(st.sampled_from(CSV_PIECES), max_size=60))
    data = b"".join(pieces)
    if rarely(draw, 41):
        data += b'"' + b"z" * 131073 + b'"\n'  # beyond the reader's field size limit
    return data


# --- result files -------------------------------------------------------------------------------

GATEWAYS = {"G1": ["AAA", "BBB"], "G2": ["CCC"]}
INSTRUMENTS = {"security": GATEWAYS,
               "lot": {"G2": [5], "G1": [10, 2]},
               "commission": {"G1": [1.0, 0.0], "G2": [0.5]},
               "slippage": {"G1": [0.25, 0.0], "G2": [0.0]}}
STAMP_FORMS = ["%Y-%m-%d %H:%M:%S", "%Y-%m-%d %H:%M:%S", "%Y-%m-%d %H:%M:%S.%f", "%Y%m%d %H:%M:%S",
               "%Y%m%d  %H:%M:%S", "%Y%m%d %H:%M:%S US/Eastern", "%Y-%m-%d %H:%M:%S UTC"]
# Portfolio values move by small steps around a level, which may lie beyond float64's whole numbers.
value_levels = st.sampled_from([0, 10 ** 6, 10 ** 6, 2 ** 53, 2 ** 60 + 7, 3 * 10 ** 17, 10 ** 20])


def portfolio_values(level):
    return st.one_of(st.integers(-1000, 1000).map(lambda step: level + step),
                     st.floats(-1e6, 1e7), st.integers(-2 ** 64, 2 ** 64),
                     st.sampled_from([0, 0.0, True, 1e308]))

prices = st.one_of(st.floats(0.5, 500).map(lambda v: round(v, 2)), st.integers(1, 100),
                   st.just(None))


@st.composite
def result_rows(draw):
    """Rows of a run as Python values: times move forward, trades open before they close."""
    rows, t = [], datetime(2023, 1, 2, 9, 0)
    level = draw(value_levels)
    open_trades, number = {}, 0
    for _ in range(draw(st.integers(1, 7))):
        t += timedelta(hours=draw(st.sampled_from([0, 1, 5, 20, 30, 50])),
                       seconds=draw(st.sampled_from([0, 0, 1, 59])))
        form = draw(st.sampled_from(STAMP_FORMS))
        earlier = t - timedelta(minutes=draw(st.integers(0, 90)))
        stamps = [t.strftime(form), earlier.strftime(form)]
        actions = ["", ""]
        for _ in range(draw(st.integers(0, 2))):
            gw_idx = draw(st.integers(0, 1))
            gw = list(GATEWAYS)[gw_idx]
            sec = draw(st.sampled_from(GATEWAYS[gw]))
            key = (gw, sec)
            price = draw(st.floats(1, 200).map(lambda v: round(v, 2)))
            if key in open_trades and draw(st.integers(0, 4)):
                no, side, qty = open_trades.pop(key)
                close_side = "SHORT" if side == "LONG" else "LONG"
                if rarely(draw, 21):
                    qty += 1  # a quantity that does not match its opening
                record = {"sec": sec, "offset": "CLOSE", "side": close_side, "qty": qty,
                          "close": price, "no": no}
            else:
                number += 1
                side = draw(st.sampled_from(["LONG", "SHORT"]))
                qty = draw(st.integers(1, 3))
                open_trades[key] = (number, side, qty)
                record = {"sec": sec, "offset": draw(st.sampled_from(["OPEN"] * 9 + ["HOLD"])),
                          "side": side, "qty": qty, "close": price, "no": number}
            actions[gw_idx] += repr(record) + "|"
        values = [draw(portfolio_values(level)), draw(portfolio_values(level))]
        rows.append({"datetime": stamps, "strategy_portfolio_value": values,
                     "close": [[draw(prices), draw(prices)], [draw(prices)]], "action": actions})
    return rows


@st.composite
def result_files(draw):
    """The text of a result file: generated rows, each cell written one legal way, columns in any
    order with extras, one of the CSV quoting styles, and now and then edits anywhere."""
    rows = draw(result_rows())
    columns = ["datetime", "strategy_portfolio_value", "close", "action"]
    extras = draw(st.lists(st.sampled_from(["volume", "note", "open"]), max_size=2, unique=True))
    columns = draw(st.permutations(columns + extras))
    plain_cells = rarely(draw, 7)  # portfolio values as bare numbers
    pad = draw(st.sampled_from(["", " ", "\t", "\x0c", "\x0b", "\r"]))
    out = io.StringIO()
    writer = csv.writer(out, lineterminator=draw(st.sampled_from(["\n", "\r\n", "\r"])),
                        quoting=draw(st.sampled_from([csv.QUOTE_MINIMAL, csv.QUOTE_ALL])))
    writer.writerow(columns)
    for row in rows:
        line = []
        for c in columns:
            if c == "strategy_portfolio_value" and plain_cells:
                line.append(pad + repr(row[c][0]) + pad)
            elif c in row:
                line.append(draw(render(row[c])) if rarely(draw, 4) else repr(row[c]))
            else:
                line.append(draw(st.sampled_from(["x,y", "", "1", "[1, 2]", "nan"])))
        writer.writerow(line)
    text = out.getvalue()
    if rarely(draw, 3):
        text = draw(mutated(text, max_edits=2))
    return text
