// Telegram control bot: the chat request state that the engine polls, the chat commands that raise
// it, and the engine's side (properties, replies, stopping the poll).
//
// Everything here runs with the GIL held: the module body on the importing thread, the handlers on
// the chat library's dispatch thread, the engine's calls on its own thread. The library's waits
// (long polls, joins) are host code and release the GIL themselves, so no wait of ours exists and
// no C++ lock is taken anywhere.
#include <pybind11/pybind11.h>

#include <array>
#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lt/args.hpp"
#include "lt/bind.hpp"
#include "lt/host.hpp"
#include "lt/module.hpp"
#include "mask.hpp"

namespace py = pybind11;

namespace {

// Module-lifetime host objects. The module is initialised once per process and never unloaded,
// so these are deliberately leaked: destroying them after the interpreter is gone would crash.
struct ModuleState {
    PyObject* module_dict = nullptr;  // read `datetime` at reply time, like a module global
    PyObject* configured_chat = nullptr;  // converted TELEGRAM_CHAT_ID: an int, or None
    PyObject* customed_ext_bot = nullptr;
    PyObject* updater_cls = nullptr;
    PyObject* command_handler = nullptr;
    PyObject* message_handler = nullptr;
    PyObject* filters = nullptr;
    std::vector<PyObject*> handlers;  // the handler functions, one per row of kHandlers
    // Requests being raised right now, as (client, flag): see RequestClaim.
    std::vector<std::pair<PyObject*, std::string_view>> raising;
};
ModuleState state;

constexpr const char* kUsageOrders =
    "/orders [parameters]: Fetch orders\n"
    "- filter:str (optional) if \"-a\", only return alive orders\n"
    "- n:int (optional) number of displayed records";
constexpr const char* kUsageDeals =
    "/deals [parameters]: fetch done deals\n"
    "- n:int (optional) number of displayed records";
constexpr const char* kUsageCancelOrder =
    "/cancel_order [parameters]: cancel an active order\n"
    "- order_id: str, the id of the order\n"
    "- gateway_name: str, the name of the gateway";
constexpr const char* kUsageSendOrder =
    "/send_order [parameters] send an order with string instruction:\n"
    "- order_string: str, security_code, quantity, direction(l/s), offset(o/c),\n"
    "                order_type(m/l/s), gateway_name, price(None),\n"
    "                stop_price(None)";
constexpr const char* kUsageClosePositions =
    "/close_positions [parameters]:\n"
    "- gateway_name: str, the name of the gateway";

constexpr const char* kTelegramBotDoc =
    "\n"
    "    <Lumora-Trader TelegramBot> Available commands:\"\n"
    "    1. /stop\n"
    "    2. /balance\n"
    "    3. /positions\n"
    "    4. /orders\n"
    "    5. /deals\n"
    "    6. /cancel_order\n"
    "    7. /cancel_orders\n"
    "    8. /send_order\n"
    "    9. /close_positions\n"
    "    10. /help\n"
    "    ";

// Rows of a table listed in one order that the host also needs in another: `position` gives each
// row's place in the other order, a permutation of the row indices (checked at compile time).
template <typename Row, std::size_t N>
constexpr bool is_permutation(const Row (&rows)[N], int Row::*position) {
    bool seen[N] = {};
    for (const Row& r : rows) {
        int at = r.*position;
        if (at < 0 || at >= static_cast<int>(N) || seen[at]) return false;
        seen[at] = true;
    }
    return true;
}

template <typename Row, std::size_t N>
std::array<const Row*, N> in_order_of(const Row (&rows)[N], int Row::*position) {
    std::array<const Row*, N> out{};
    for (const Row& r : rows) out[static_cast<std::size_t>(r.*position)] = &r;
    return out;
}

// What a field holds decides both its first value and what its setter stores.
enum class Kind {
    Status,        // "Running"; the setter takes exactly text
    Flag,          // false; the setter stores the truth value
    Count,         // 1; stored as given
    Text,          // "" (empty); stored as given
    OptionalText,  // none; stored as given
};

py::object first_value(Kind kind) {
    switch (kind) {
        case Kind::Status: return py::str("Running");
        case Kind::Flag: return py::bool_(false);
        case Kind::Count: return py::int_(1);
        case Kind::Text: return py::str("");
        case Kind::OptionalText: return py::none();
    }
    return py::none();
}

// The chat request state, in the record's order: the order in which the constructor gives the
// fields their first values. The class lists its properties in `property_at` order, which puts
// num_orders_displayed before active_orders.
struct Field {
    const char* name;
    Kind kind;
    int property_at;
};
constexpr Field kFields[] = {
    {"lumora_trader_status", Kind::Status, 0},
    {"get_balance", Kind::Flag, 1},
    {"get_positions", Kind::Flag, 2},
    {"get_orders", Kind::Flag, 3},
    {"active_orders", Kind::Flag, 5},
    {"num_orders_displayed", Kind::Count, 4},
    {"get_deals", Kind::Flag, 6},
    {"num_deals_displayed", Kind::Count, 7},
    {"cancel_order", Kind::Flag, 8},
    {"cancel_order_id", Kind::OptionalText, 9},
    {"gateway_name", Kind::OptionalText, 10},
    {"cancel_orders", Kind::Flag, 11},
    {"send_order", Kind::Flag, 12},
    {"order_string", Kind::Text, 13},
    {"close_positions", Kind::Flag, 14},
    {"close_positions_gateway_name", Kind::OptionalText, 15},
};
static_assert(is_permutation(kFields, &Field::property_at));

// Runs `body`; an error leaving it has the token masked first (`extra`: a token not yet known to
// the masks, such as one a client is being built with).
template <class F>
auto token_masked(F&& body, py::handle extra = py::handle()) -> decltype(body()) {
    try {
        return body();
    } catch (py::error_already_set& e) {
        lt_bot::mask_error(e, extra);
        throw;
    }
}

// ---------------------------------------------------------------------------------------------
// Chat side

py::str time_text() {
    // str(datetime.now()): microseconds are left out when they are zero.
    py::object dt = py::reinterpret_borrow<py::dict>(state.module_dict)["datetime"];
    return py::str(dt.attr("now")());
}

// "[" + time text + the parts, joined as host text: argument words may hold any code point
// (lone surrogates included), so they never pass through a C++ byte string.
py::str stamped(std::initializer_list<py::object> parts) {
    py::list pieces;
    pieces.append(py::str("["));
    pieces.append(time_text());
    for (const auto& p : parts) pieces.append(py::str(p));
    return py::str("").attr("join")(pieces);
}

struct Call {
    py::object update;
    py::object context;
    py::object bot;      // context.bot: the client carrying the request state
    py::object chat_id;  // the update's chat id, where every reply goes
};

// The chat restriction: only a new message (not an edit, not a channel post) from the configured
// chat is acted on.
bool admit(const py::object& update, Call& call) {
    if (state.configured_chat == Py_None) return false;
    py::object message = update.attr("message");
    if (message.is_none()) return false;
    py::object chat = update.attr("effective_chat");
    if (chat.is_none()) return false;
    py::object chat_id = chat.attr("id");
    int same = PyObject_RichCompareBool(chat_id.ptr(), state.configured_chat, Py_EQ);
    if (same < 0) throw py::error_already_set();
    if (!same) return false;
    call.update = update;
    call.chat_id = chat_id;
    return true;
}

void reply(const Call& call, py::handle text) {
    call.bot.attr("send_message")(py::arg("chat_id") = call.chat_id, py::arg("text") = text);
}

void write(const Call& call, const char* field, py::handle value) {
    if (PyObject_SetAttrString(call.bot.ptr(), field, value.ptr()) < 0) throw py::error_already_set();
}

py::object read(const Call& call, const char* field) { return call.bot.attr(field); }

// The right to raise one request of one client. A /send_order or /cancel_order that finds its
// request still waiting (the flag raised, not yet lowered by the engine) must not replace the
// payload the engine is about to read. Testing the flag alone is not enough: every write runs the
// client's own __setattr__, where the GIL can pass to another thread, so a second handler of the
// same request (the library can dispatch on several threads) could pass the same test before the
// first raises the flag, and overwrite its payload. The claim is taken and given back with the GIL
// held and no host call in between, so it needs no lock; a handler that finds it taken is refused
// like one that finds the flag raised, and never waits. The engine only lowers flags, which can
// make a refusal stale but never loses a request.
class RequestClaim {
public:
    RequestClaim(const py::object& client, std::string_view flag)
        : client_(client.ptr()), flag_(flag) {
        for (const auto& [c, f] : state.raising)
            if (c == client_ && f == flag_) return;
        state.raising.emplace_back(client_, flag_);
        taken_ = true;
    }
    ~RequestClaim() {
        if (!taken_) return;
        auto& r = state.raising;
        for (auto it = r.begin(); it != r.end(); ++it)
            if (it->first == client_ && it->second == flag_) {
                r.erase(it);
                break;
            }
    }
    RequestClaim(const RequestClaim&) = delete;
    RequestClaim& operator=(const RequestClaim&) = delete;
    explicit operator bool() const { return taken_; }

private:
    PyObject* client_;  // held by the handler's call for the claim's whole life
    std::string_view flag_;
    bool taken_ = false;
};

// Writes the payload fields in order, then raises `flag`; refused (returns false, writes nothing)
// while the request is still waiting to be served or another handler is raising it.
bool raise_request(const Call& call, const char* flag,
                   std::initializer_list<std::pair<const char*, py::handle>> payload) {
    RequestClaim claim(call.bot, flag);
    if (!claim || lt::truth(read(call, flag))) return false;
    for (const auto& [field, value] : payload) write(call, field, value);
    write(call, flag, py::bool_(true));
    return true;
}

std::vector<py::object> words_of(const Call& call) {
    std::vector<py::object> out;
    py::object args = call.context.attr("args");
    if (args.is_none()) return out;
    for (py::handle w : args) out.push_back(py::reinterpret_borrow<py::object>(w));
    return out;
}

py::str word_list_text(const std::vector<py::object>& words) {
    py::list l;
    for (const auto& w : words) l.append(w);
    return py::repr(l);
}

// Base-10 integer reading of a count word: sign, Unicode decimal digits, single underscores
// between digits. Returns a null object when the word is not such an integer.
py::object read_count(const py::object& word) {
    if (!PyUnicode_Check(word.ptr())) return py::object();
    PyObject* n = PyLong_FromUnicodeObject(word.ptr(), 10);
    if (!n) {
        if (PyErr_ExceptionMatches(PyExc_ValueError)) {
            PyErr_Clear();
            return py::object();
        }
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::object>(n);
}

bool is_dash_a(const py::object& word) {
    return PyUnicode_Check(word.ptr()) && PyUnicode_CompareWithASCIIString(word.ptr(), "-a") == 0;
}

void h_echo(Call& c) {
    py::object text = c.update.attr("message").attr("text");
    reply(c, py::str("[ECHO] ") + py::str(text));
}

void h_stop(Call& c) {
    write(c, "lumora_trader_status", py::str("Terminated"));
    reply(c, stamped({py::str("] Terminating Lumora-Trader...")}));
}

void h_balance(Call& c) {
    write(c, "get_balance", py::bool_(true));
    reply(c, stamped({py::str("] Fetching balance...")}));
}

void h_positions(Call& c) {
    write(c, "get_positions", py::bool_(true));
    reply(c, stamped({py::str("] Fetching positions...")}));
}

void h_cancel_orders(Call& c) {
    write(c, "cancel_orders", py::bool_(true));
    reply(c, stamped({py::str("] Canceling all active orders...")}));
}

void h_close_positions(Call& c) {
    auto words = words_of(c);
    if (words.size() >= 2) return reply(c, py::str(kUsageClosePositions));
    if (words.size() == 1) write(c, "close_positions_gateway_name", words[0]);
    write(c, "close_positions", py::bool_(true));
    reply(c, stamped({py::str("] Closing positions...")}));
}

void h_send_order(Call& c) {
    auto words = words_of(c);
    if (words.size() != 1 || PyUnicode_Count(words[0].ptr(), py::str(",").ptr(), 0, PY_SSIZE_T_MAX) != 7) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return reply(c, py::str(kUsageSendOrder));
    }
    if (!raise_request(c, "send_order", {{"order_string", words[0]}}))
        return reply(c, stamped({py::str("] Previous order still waiting, try again later...")}));
    reply(c, stamped({py::str("] Send order ("), word_list_text(words), py::str(")...")}));
}

void h_cancel_order(Call& c) {
    auto words = words_of(c);
    if (words.size() != 2) return reply(c, py::str(kUsageCancelOrder));
    if (!raise_request(c, "cancel_order",
                       {{"cancel_order_id", words[0]}, {"gateway_name", words[1]}}))
        return reply(c, stamped({py::str(
                            "] Previous cancel request still waiting, try again later...")}));
    reply(c, stamped({py::str("] Canceling order: order_id="), words[0], py::str(",gateway_name="),
                      words[1], py::str("...")}));
}

void h_deals(Call& c) {
    auto words = words_of(c);
    if (words.size() >= 2) return reply(c, py::str(kUsageDeals));
    if (words.size() == 1) {
        py::object n = read_count(words[0]);
        if (!n) return reply(c, py::str(kUsageDeals));
        write(c, "num_deals_displayed", n);
    }
    write(c, "get_deals", py::bool_(true));
    reply(c, stamped({py::str("] Fetching deals (num_deals_displayed="), read(c, "num_deals_displayed"),
                      py::str(")...")}));
}

void h_orders(Call& c) {
    auto words = words_of(c);
    reply(c, stamped({py::str("] "), word_list_text(words), py::str("...")}));
    auto usage = [&] { reply(c, py::str(kUsageOrders)); };
    if (words.size() >= 3) return usage();
    if (words.size() == 2) {
        const py::object* count_word = nullptr;
        for (const auto& w : words)
            if (!is_dash_a(w)) {
                count_word = &w;
                break;
            }
        // Exactly one "-a" and one count, in either order.
        if (!count_word || (!is_dash_a(words[0]) && !is_dash_a(words[1]))) return usage();
        py::object n = read_count(*count_word);
        if (!n) return usage();
        write(c, "active_orders", py::bool_(true));
        write(c, "num_orders_displayed", n);
    } else if (words.size() == 1) {
        if (is_dash_a(words[0])) {
            write(c, "active_orders", py::bool_(true));
        } else {
            py::object n = read_count(words[0]);
            if (!n) return usage();
            write(c, "num_orders_displayed", n);
        }
    }
    write(c, "get_orders", py::bool_(true));
    reply(c, stamped({py::str("] Fetching orders (active_orders="), read(c, "active_orders"),
                      py::str(", num_orders_displayed="), read(c, "num_orders_displayed"),
                      py::str(")...")}));
}

using HandlerBody = void (*)(Call&);

enum class Answers { Text, Command };

// The chat handlers, in the order the dispatcher tries them: the text handler first, then the
// commands. A command's word is its handler's name. The module defines the handler functions in
// `defined_at` order, which differs only in putting cancel_orders before cancel_order.
struct Handler {
    const char* name;
    Answers answers;
    HandlerBody body;
    const char* doc;
    int defined_at;
};
constexpr Handler kHandlers[] = {
    {"echo", Answers::Text, h_echo, "Echo command", 0},
    {"stop", Answers::Command, h_stop, "/stop [no parameters]: Stop the engine", 1},
    {"balance", Answers::Command, h_balance, "/balance [no parameters]: Fetch balance", 2},
    {"positions", Answers::Command, h_positions,
     "/positions [no parameters]: Fetch positions of all gateways", 3},
    {"orders", Answers::Command, h_orders, kUsageOrders, 4},
    {"deals", Answers::Command, h_deals, kUsageDeals, 5},
    {"cancel_order", Answers::Command, h_cancel_order, kUsageCancelOrder, 7},
    {"cancel_orders", Answers::Command, h_cancel_orders,
     "/cancel_orders [no parameters]: cancel all active orders", 6},
    {"send_order", Answers::Command, h_send_order, kUsageSendOrder, 8},
    {"close_positions", Answers::Command, h_close_positions, kUsageClosePositions, 9},
};
static_assert(is_permutation(kHandlers, &Handler::defined_at));

py::object define_handler(py::module_& m, const Handler& def) {
    HandlerBody body = def.body;
    lt::def(
        m, def.name, {"update", "context"},
        [body](py::object update, py::object context) {
            token_masked([&] {
                Call call;
                if (!admit(update, call)) return;
                call.context = context;
                call.bot = context.attr("bot");
                body(call);
            });
        },
        def.doc);
    return m.attr(def.name);
}

// ---------------------------------------------------------------------------------------------
// Engine side

py::object client_of(py::handle self) { return self.attr("updater").attr("bot"); }

py::object fix_default_chat(const py::object& value) {
    if (value.is_none()) return py::none();
    if (PyLong_CheckExact(value.ptr())) return py::reinterpret_borrow<py::object>(value);
    PyNumberMethods* nb = Py_TYPE(value.ptr())->tp_as_number;
    if (!(nb && (nb->nb_index || nb->nb_int || nb->nb_float))) {
        PyErr_Format(PyExc_TypeError, "Expected %.200s, got %.200s", "int",
                     Py_TYPE(value.ptr())->tp_name);
        lt::throw_pending();
    }
    return lt::arg_int(value, "TELEGRAM_CHAT_ID");
}

void construct(py::handle self, const py::str& token) {
    token_masked([&] {
        py::object client = py::handle(state.customed_ext_bot)(py::arg("token") = token);
        lt_bot::register_token(token);
        py::object updater = py::handle(state.updater_cls)(py::arg("use_context") = true,
                                                           py::arg("bot") = client);
        if (PyObject_SetAttrString(self.ptr(), "updater", updater.ptr()) < 0)
            throw py::error_already_set();

        py::object bot = updater.attr("bot");
        for (const Field& f : kFields)
            if (PyObject_SetAttrString(bot.ptr(), f.name, first_value(f.kind).ptr()) < 0)
                throw py::error_already_set();

        // The command handlers are built first and the text handler last; all are then
        // registered in the dispatcher's order.
        py::object dispatcher = updater.attr("dispatcher");
        std::vector<py::object> built(std::size(kHandlers));
        for (std::size_t i = 0; i < std::size(kHandlers); ++i)
            if (kHandlers[i].answers == Answers::Command)
                built[i] = py::handle(state.command_handler)(py::str(kHandlers[i].name),
                                                             py::handle(state.handlers[i]));
        py::handle filters = state.filters;
        py::object text_only =
            py::object(filters.attr("text")) & ~py::object(filters.attr("command"));
        for (std::size_t i = 0; i < std::size(kHandlers); ++i)
            if (kHandlers[i].answers == Answers::Text)
                built[i] =
                    py::handle(state.message_handler)(text_only, py::handle(state.handlers[i]));
        for (auto& h : built) dispatcher.attr("add_handler")(h);

        lt_bot::install_log_masks();
        try {
            updater.attr("start_polling")();
        } catch (py::error_already_set&) {
            // start_polling may fail after starting the job queue; stop what it started so a
            // failed bot leaves nothing running. The original error is what the caller sees.
            py::error_scope keep;
            try {
                updater.attr("stop")();
            } catch (py::error_already_set&) {
            }
            throw;
        }
    }, token);
}

void define_telegram_bot(py::module_& m) {
    lt::ClassBuilder cls(m, "TelegramBot");
    cls.doc(kTelegramBotDoc);

    cls.def("__init__", {"token"}, [](py::object self, py::str token) { construct(self, token); });

    for (const Field* f : in_order_of(kFields, &Field::property_at)) {
        const char* name = f->name;
        Kind kind = f->kind;
        py::cpp_function getter(
            [name](py::object self) { return client_of(self).attr(name); },
            py::name(name));
        py::cpp_function setter(
            [name, kind](py::object self, py::object val) {
                py::object stored;
                switch (kind) {
                    case Kind::Status: stored = lt::arg_str(val, "val"); break;
                    case Kind::Flag: stored = py::bool_(lt::arg_bool(val)); break;
                    case Kind::Count:
                    case Kind::Text:
                    case Kind::OptionalText: stored = val; break;
                }
                py::object client = client_of(self);
                if (PyObject_SetAttrString(client.ptr(), name, stored.ptr()) < 0)
                    throw py::error_already_set();
            },
            py::name(name));
        cls.def_property(name, std::move(getter), std::move(setter));
    }

    cls.def("close", {}, [](py::object self) {
        token_masked([&] { self.attr("updater").attr("stop")(); });
    });

    cls.def("get_updates", {}, [](py::object self) {
        token_masked([&] {
            py::object updates = client_of(self).attr("get_updates")();
            if (PyObject_SetAttrString(self.ptr(), "updates", updates.ptr()) < 0)
                throw py::error_already_set();
            py::object first = updates[py::int_(0)];
            lt::print_objects(first);
        });
    });

    cls.def("get_chat_id", {}, [](py::object self) {
        return token_masked([&] {
            self.attr("get_updates")();
            py::object first = self.attr("updates")[py::int_(0)];
            return py::object(first.attr("message").attr("from_user").attr("id"));
        });
    });

    py::object default_chat = fix_default_chat(m.attr("TELEGRAM_CHAT_ID"));
    state.configured_chat = default_chat.inc_ref().ptr();
    // Both arguments arrive unchecked: a wrong chat is reported before a wrong message.
    cls.def("send_message", {"msg", {"chat_id", default_chat}},
            [](py::object self, py::object msg_arg, py::object chat_arg) {
                py::int_ chat_id = lt::arg_int(chat_arg, "chat_id");
                py::str msg = lt::arg_str(msg_arg, "msg");
                token_masked([&] {
                    client_of(self).attr("send_message")(py::arg("chat_id") = chat_id,
                                                         py::arg("text") = msg);
                });
            });

    cls.build();
}

}  // namespace

LT_MODULE(bot, "lumora_trader.plugins.telegram.bot", m) {
    state.module_dict = py::object(m.attr("__dict__")).inc_ref().ptr();

    // 1. The date-time class for the reply stamps, then the chat library's names in order.
    m.attr("datetime") = lt::import_from("datetime", "datetime");
    m.attr("Update") = lt::import_from("telegram", "Update");
    for (const char* name : {"Updater", "ExtBot", "CallbackContext", "CommandHandler",
                             "MessageHandler", "Filters"})
        m.attr(name) = lt::import_from("telegram.ext", name);

    // 2. Configuration, bound unchanged; checked when it is used.
    m.attr("TELEGRAM_TOKEN") = lt::import_from("lumora_trader_config", "TELEGRAM_TOKEN");
    m.attr("TELEGRAM_CHAT_ID") = lt::import_from("lumora_trader_config", "TELEGRAM_CHAT_ID");

    // 3. The bot client: the library's extended client with one declared slot.
    py::object ext_bot = m.attr("ExtBot");
    py::object customed = lt::ClassBuilder(m, "CustomedExtBot", py::make_tuple(ext_bot))
                              .attr("__slots__", py::make_tuple("lumora_trader_status"))
                              .build();
    state.customed_ext_bot = customed.inc_ref().ptr();
    state.updater_cls = py::object(m.attr("Updater")).inc_ref().ptr();
    state.command_handler = py::object(m.attr("CommandHandler")).inc_ref().ptr();
    state.message_handler = py::object(m.attr("MessageHandler")).inc_ref().ptr();
    state.filters = py::object(m.attr("Filters")).inc_ref().ptr();

    // 4. The chat handlers, in the module's definition order.
    state.handlers.resize(std::size(kHandlers));
    for (const Handler* h : in_order_of(kHandlers, &Handler::defined_at)) {
        auto row = static_cast<std::size_t>(h - kHandlers);
        state.handlers[row] = define_handler(m, *h).release().ptr();
    }

    // 5. TelegramBot, fixing send_message's default chat from the configuration.
    define_telegram_bot(m);

    // 6. The module-level bot: polling starts before the load completes.
    m.attr("bot") = m.attr("TelegramBot")(py::arg("token") = m.attr("TELEGRAM_TOKEN"));
}
