// lumora_trader.core.utility: blocking dictionary, default queue, call wrappers, tolerant date-time
// reading, trading sessions, bar-field names and CSV rows.
#include "lt/module.hpp"
#include "parts.hpp"

LT_MODULE(utility, "lumora_trader.core.utility", m) {
    namespace py = pybind11;

    // Without the time-limit package the module does not load.
    py::module_::import("func_timeout");
    m.attr("timer") = py::module_::import("timeit").attr("default_timer");
    m.attr("Time") = py::module_::import("datetime").attr("time");

    lt::utility::define_blocking_dict(m);
    lt::utility::define_default_queue(m);
    lt::utility::define_call_wrappers(m);
    lt::utility::define_try_parsing_datetime(m);
    lt::utility::define_cast_value(m);
    lt::utility::define_get_kline_dfield_from_seconds(m);
    lt::utility::define_run_function(m);
    lt::utility::define_is_trading_time(m);
    lt::utility::define_read_row_from_csv(m);
}
