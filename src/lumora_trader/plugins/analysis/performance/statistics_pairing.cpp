// The middle stage of calc_statistics: the action rows replayed into closed trades, and the trade
// tables. The choice of action rows and the cutting of action texts are native; the records, the
// open-trade book and the P&L are host objects, as the trades are handed on and written as such.
#include <string>
#include <string_view>
#include <vector>

#include "lt/args.hpp"
#include "lt/errors.hpp"
#include "lt/host.hpp"
#include "statistics_calendar.hpp"
#include "statistics_columns.hpp"
#include "statistics_decode.hpp"
#include "statistics_host.hpp"
#include "performance_setup.hpp"
#include "statistics_internal.hpp"

namespace lt_performance {

namespace {

using literal::Kind;
using literal::Node;
using literal::Tree;

// Names of the ten fields, in the order that replay appends them to each trade; trade_table reads
// positions 1 and 2 (the stamps) and 3 and 4 (the times).
const char* const kTradeColumns[] = {"security",  "open_datetime",  "close_datetime", "open_time",
                                     "close_time", "close_at_open", "close_at_close", "side",
                                     "qty",       "pnl"};

// Keeps an open-trade book per gateway and security, keyed by trade number. An OPEN record waits
// in the book until the CLOSE with the same number takes it out; that CLOSE yields a finished
// trade, which goes into the win, loss or flat list of the shared Trades.
class Pairing {
public:
    Pairing(py::handle instruments, Trades& out)
        : instruments_(py::reinterpret_borrow<py::object>(instruments)), out_(out) {
        // The "security" entry maps each gateway to its security codes; the order of the gateways
        // in it is the order that gateway(position) uses.
        security_ = instruments_[py::str("security")];
        gateways_ = py::list(security_);
        for (py::handle gw : security_) {
            py::dict per_security;
            for (py::handle code : security_[gw]) per_security[code] = py::dict();
            book_[gw] = per_security;
        }
    }

    // Entry g of an action cell's list belongs to the g-th gateway; a cell with more entries than
    // there are gateways raises the host's IndexError here.
    py::object gateway(std::size_t position) const { return gateways_[py::int_(position)]; }

    // Stamps the record in place with the row's time, so an OPEN kept in the book still carries
    // its own stamp at close. It then looks up lot, commission and slippage at the security's
    // index and books an OPEN or settles a CLOSE; any other offset is only stamped.
    void replay(py::handle gw, py::handle rec_handle, const py::str& stamp) {
        py::object rec = py::reinterpret_borrow<py::object>(rec_handle);
        py::object sec = rec[py::str("sec")];
        // list.index raises if the security is not listed under this gateway.
        py::object index = security_[gw].attr("index")(sec);
        py::object lot = instruments_[py::str("lot")][gw][index];
        py::object commission = instruments_[py::str("commission")][gw][index];
        py::object slippage = instruments_[py::str("slippage")][gw][index];
        rec[py::str("datetime")] = stamp;
        py::object offset = rec[py::str("offset")];
        if (offset.equal(py::str("OPEN"))) {
            // A second OPEN with the same number replaces the first one.
            book_[gw][sec][rec[py::str("no")]] = rec;
            return;
        }
        if (!offset.equal(py::str("CLOSE"))) return;
        py::object open_trades = book_[gw][sec];
        py::object no = rec[py::str("no")];
        // A CLOSE whose number has no open record raises the host's KeyError here.
        py::object opening = open_trades[no];
        // Checked whatever the host's assertion setting: a mismatched close would otherwise give
        // a wrong P&L without a word.
        if (!opening[py::str("qty")].equal(rec[py::str("qty")]))
            lt::raise_assertion("Qty doesn't match in open and close trade!");
        py::object qty = opening[py::str("qty")];
        py::object close_price = rec[py::str("close")];
        py::object open_price = opening[py::str("close")];
        py::object side = opening[py::str("side")];
        py::int_ two(2);
        py::object pnl;
        if (side.equal(py::str("LONG"))) {
            // Example: LONG, open 10, close 12, qty 3, lot 100, commission 0.5, slippage 0.1 gives
            // (12-10)*3*100 - 0.5*3*2 - 0.1*3*2 = 600 - 3 - 0.6 = 596.4.
            pnl = (close_price - open_price) * qty * lot - commission * qty * two - slippage * qty * two;
        } else if (side.equal(py::str("SHORT"))) {
            pnl = (open_price - close_price) * qty * lot - commission * qty * two - slippage * qty * two;
        } else {
            // No P&L rule exists for any other side; a guessed one would misreport the run.
            lt::raise(PyExc_ValueError,
                      py::str("Unsupported position side {!r} of trade {!r}").format(side, no));
        }
        // The settled record leaves the book, so a later CLOSE with the same number fails rather
        // than pairing a second time.
        if (PyObject_DelItem(open_trades.ptr(), no.ptr()) != 0) throw py::error_already_set();
        py::object open_stamp = opening[py::str("datetime")];
        py::object close_stamp = rec[py::str("datetime")];
        py::str blank(" ");
        py::list trade;
        trade.append(rec[py::str("sec")]);
        trade.append(open_stamp);
        trade.append(close_stamp);
        // The time is the second blank-separated piece of the stamp; a stamp without a blank
        // raises IndexError.
        trade.append(open_stamp.attr("split")(blank)[py::int_(1)]);
        trade.append(close_stamp.attr("split")(blank)[py::int_(1)]);
        trade.append(open_price);
        trade.append(close_price);
        trade.append(side);
        trade.append(qty);
        trade.append(pnl);
        // A band of 1e-8 around zero absorbs float noise: a P&L of 5e-9 counts as flat, not as a
        // win.
        if (pnl > py::float_(1e-8))
            out_.win.append(trade);
        else if (pnl < py::float_(-1e-8))
            out_.loss.append(trade);
        else
            out_.flat.append(trade);
    }

private:
    py::object instruments_;
    py::object security_;
    py::list gateways_;
    py::dict book_;
    Trades& out_;
};

}  // namespace

// Works in three passes. First, action cells are classified over row ranges. Next, rows are
// chosen: those classified Selected, plus Host cells whose own count of "|" is positive. Last,
// each chosen row is decoded and replayed in row order, so an OPEN reaches the book before its
// CLOSE.
void pairing_stage(py::handle instruments, ResultColumns& cols, const RowTimes& rows,
                   Trades& trades) {
    cols.require(kAction);
    const std::size_t n = cols.rows();
    std::vector<ActionRow> state(n);
    {
        const CellColumn column = cols.texts(kAction);
        decode_rows_unlocked(n, [&](std::size_t b, std::size_t e) {
            select_action_rows(column, b, e, state.data());
        });
    }
    std::vector<std::size_t> selected;
    py::str bar("|");
    py::int_ zero(0);
    HostTurns turns;
    for (std::size_t r = 0; r < n; ++r) {
        if (state[r] == ActionRow::Selected) {
            selected.push_back(r);
        } else if (state[r] == ActionRow::Host) {
            turns.step();
            // Not a text: the host's own count decides (or fails).
            if (cols.cell(kAction, r).object.attr("count")(bar) > zero) selected.push_back(r);
        }
    }
    Pairing pairing(instruments, trades);
    Tree tree, piece_tree;
    std::vector<std::string_view> texts;
    std::vector<std::string_view> pieces;
    py::list records;
    for (std::size_t r : selected) {
        turns.step();
        ResultColumns::Cell c = cols.cell(kAction, r);
        // Every record of the row gets this one stamp.
        py::str stamp(format_stamp(rows.times[r]));
        bool native = false;
        texts.clear();
        // Native way: a text cell that parses as a list of plain quoted texts, one per gateway.
        // Any other root or entry kind sends the whole cell to the host way below.
        if (c.is_text && tree.parse(c.text)) {
            const Node& root = tree.root();
            native = root.kind == Kind::List;
            for (std::uint32_t k = 0; native && k < root.count; ++k) {
                const Node& e = tree.entry(root, k);
                if (e.kind != Kind::Str) native = false;
                else texts.push_back(e.s);
            }
        }
        if (native) {
            for (std::size_t g = 0; g < texts.size(); ++g) {
                py::object gw = pairing.gateway(g);
                action_pieces(texts[g], pieces);
                records = py::list();
                // Each piece is parsed natively when it can be; only the pieces that fail this go
                // to the host's literal_eval, one at a time.
                for (std::string_view piece : pieces) {
                    if (piece_tree.parse(piece))
                        records.append(piece_tree.to_host(piece_tree.root()));
                    else
                        records.append(literal::host_literal_eval(py::str(piece.data(), piece.size())));
                }
                // All records of a gateway are built before any of them is replayed, so a piece
                // that fails to parse raises before that gateway's book changes.
                for (py::handle rec : records) pairing.replay(gw, rec, stamp);
            }
            continue;
        }
        // Host way: the cell is decoded as a whole, each gateway's text is split on "|", and only
        // pieces containing "{" are read as records.
        py::object decoded = decode_with_host(tree, c);
        std::size_t g = 0;
        py::str brace("{");
        for (py::handle text : decoded) {
            py::object gw = pairing.gateway(g++);
            records = py::list();
            for (py::handle piece : text.attr("split")(bar)) {
                const int has = PySequence_Contains(piece.ptr(), brace.ptr());
                // A negative result means the host's containment check itself failed.
                if (has < 0) throw py::error_already_set();
                if (has == 1) records.append(literal::host_literal_eval(piece));
            }
            for (py::handle rec : records) pairing.replay(gw, rec, stamp);
        }
    }
}

// Builds a pandas table from the trades with the ten named columns, in list order. It then adds
// open and close sessions, taken from the time fields through the module's convert_time, and
// holding periods, taken from a dict of the two stamps through holding_period.
py::object trade_table(const py::list& trades) {
    py::object pd = py::module_::import("pandas");
    py::list columns;
    for (const char* name : kTradeColumns) columns.append(py::str(name));
    py::object table = pd.attr("DataFrame")(trades, py::arg("columns") = columns);
    py::object convert_time = lt::module_attr(kModule, "convert_time");
    py::object holding_period = lt::module_attr(kModule, "holding_period");
    py::list open_sessions, close_sessions, holding;
    for (py::handle t : trades) open_sessions.append(convert_time(t[py::int_(3)]));
    for (py::handle t : trades) close_sessions.append(convert_time(t[py::int_(4)]));
    for (py::handle t : trades) {
        py::dict row;
        row["open_datetime"] = t[py::int_(1)];
        row["close_datetime"] = t[py::int_(2)];
        holding.append(holding_period(row));
    }
    // assign gives a new table with the three lists added as columns, matched to the trades by
    // position.
    return table.attr("assign")(py::arg("open_session") = open_sessions,
                                py::arg("close_session") = close_sessions,
                                py::arg("holding_period") = holding);
}

}  // namespace lt_performance
