// Defining module functions and host-class methods.
//
// A definition names the parameters the way the host function would declare them, and gives a C++
// callable whose parameter types say each argument's declared kind:
//
//     lt::def(m, "is_trading_time", {"cur_time", "trading_sessions"},
//             [](py::object cur_time, py::list sessions) { ... }, "Check whether ...");
//     cls.def("get", {"key", {"timeout", py::none()}},
//             [](py::object self, py::object key, std::optional<double> timeout) { ... });
//
// lt::def publishes a module function, lt::ClassBuilder::def (lt/host.hpp) a method of the class
// being built, lt::method makes a method object for a class dictionary assembled elsewhere, and
// lt::function a bound function object that is not published (for a raw entry point's slow path).
//
// Arguments are bound like a host function's (lt::Signature: the host's error texts, count and
// keyword errors before any type check), then each is checked and converted in parameter order:
//   py::object                       no declared kind: passed as given
//   py::str / py::list / py::dict    exactly that type (subtypes refused)
//   py::int_                         integer: any number, floats cut toward zero
//   double                           floating point: any number
//   bool                             the truth value of what is given
//   std::optional<T> (of the above)  none gives std::nullopt, anything else is checked as T
//   lt::Positionals (after the named) the positional catch-all (*args)
//   lt::Keywords (last)              the keyword catch-all (**kwargs): every keyword naming no
//                                    parameter, in the caller's order
// A method's callable takes `self` first; `self` is not listed among the parameters but counts
// in the count errors, as it does for a host method. The callable may return void (None), a host
// object, or any value pybind11 converts.
//
// Extras after the callable: a `const char*` help text, lt::Signature::CountStyle::Bounds for the
// "takes at most 3 positional arguments (4 given)" form, and lt::ErrorName{"x"} when the name in
// error texts is not "<function>" or "<Class>.<method>".
//
// Signatures hold host objects (defaults) and live as long as the process, so nothing is released
// after the interpreter has gone; definitions are therefore made once, while a module loads, never
// per call. A method named __init__ (or __setstate__) is registered like any other and keeps its
// name.
//
// Errors leave through lt::set_host_error_from_current_exception (lt/errors.hpp).
#pragma once
#include <pybind11/pybind11.h>

#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "lt/args.hpp"
#include "lt/errors.hpp"

namespace lt {
namespace py = pybind11;

using Params = std::vector<Signature::Param>;

// The catch-alls a callable may take after its named parameters.
struct Positionals {
    py::tuple items;
};
struct Keywords {
    py::dict items;
};

// The function name used in error texts when it differs from the defined name.
struct ErrorName {
    std::string name;
};

// Wraps a host callable so that, stored in a class dictionary, it binds to instances like a
// function written in the host (the instance comes first).
py::object as_instance_method(py::handle fn);

// A signature kept for the process's life (never destroyed, so the host defaults it holds are not
// released at teardown). For raw entry points that bind their own slow path.
const Signature& keep_signature(std::string error_name, Params params,
                                Signature::CountStyle style = Signature::CountStyle::Python,
                                Signature::Rest rest = {});

namespace bind_detail {

struct Options {
    const char* doc = nullptr;
    Signature::CountStyle style = Signature::CountStyle::Python;
    std::string error_name;
};
inline void apply(Options& o, const char* doc) { o.doc = doc; }
inline void apply(Options& o, Signature::CountStyle style) { o.style = style; }
inline void apply(Options& o, const ErrorName& n) { o.error_name = n.name; }

// The declared kinds.
template <class T>
struct Kind;
template <>
struct Kind<py::object> {
    static py::object from(py::object v, const char*) { return v; }
};
template <class T, T (*Check)(py::handle, const char*)>
struct Checked {
    static T from(const py::object& v, const char* name) { return Check(v, name); }
};
template <>
struct Kind<py::str> : Checked<py::str, &arg_str> {};
template <>
struct Kind<py::list> : Checked<py::list, &arg_list> {};
template <>
struct Kind<py::dict> : Checked<py::dict, &arg_dict> {};
template <>
struct Kind<py::int_> : Checked<py::int_, &arg_int> {};
template <>
struct Kind<double> : Checked<double, &arg_float> {};
template <>
struct Kind<bool> {
    static bool from(const py::object& v, const char*) { return arg_bool(v); }
};
template <class T>
struct Kind<std::optional<T>> {
    static std::optional<T> from(const py::object& v, const char* name) {
        if (v.is_none()) return std::nullopt;
        return Kind<T>::from(v, name);
    }
};

template <class F>
struct Traits : Traits<decltype(&std::remove_reference_t<F>::operator())> {};
template <class R, class... A>
struct Traits<R (*)(A...)> {
    using Result = R;
    using Args = std::tuple<std::decay_t<A>...>;
};
template <class R, class... A>
struct Traits<R (*)(A...) noexcept> : Traits<R (*)(A...)> {};
template <class C, class R, class... A>
struct Traits<R (C::*)(A...) const> : Traits<R (*)(A...)> {};
template <class C, class R, class... A>
struct Traits<R (C::*)(A...)> : Traits<R (*)(A...)> {};
template <class C, class R, class... A>
struct Traits<R (C::*)(A...) const noexcept> : Traits<R (*)(A...)> {};

template <class T, class Tuple>
struct Has;
template <class T, class... A>
struct Has<T, std::tuple<A...>> {
    static constexpr bool value = (std::is_same_v<T, A> || ...);
};

// Converts bound argument I (named, or one of the catch-alls) to the callable's parameter type.
template <class T>
T convert(Signature::Bound& b, const Signature& sig, size_t named_index) {
    if constexpr (std::is_same_v<T, Positionals>) {
        return Positionals{std::move(b.positional)};
    } else if constexpr (std::is_same_v<T, Keywords>) {
        return Keywords{std::move(b.keywords)};
    } else {
        return Kind<T>::from(b.values[named_index], sig.param_name(named_index).c_str());
    }
}

template <class F, class... A, size_t... I>
py::object invoke(const F& fn, const Signature& sig, Signature::Bound& b, std::tuple<A...>*,
                  std::index_sequence<I...>) {
    // Braced initialisation converts strictly left to right, so the first bad argument is the
    // one reported, as in the host.
    std::tuple<A...> args{convert<A>(b, sig, I)...};
    using R = decltype(std::apply(fn, std::move(args)));
    if constexpr (std::is_void_v<R>) {
        std::apply(fn, std::move(args));
        return py::none();
    } else if constexpr (std::is_base_of_v<py::handle, R>) {
        return std::apply(fn, std::move(args));
    } else {
        return py::cast(std::apply(fn, std::move(args)));
    }
}

using Invoker = std::function<py::object(const Signature&, Signature::Bound&)>;

// The host function object for a bound definition (non-template part).
py::object make_function(const char* name, const Signature& sig, Invoker invoker, const char* doc);

// Builds the signature and the invoker for `fn`; `self_first` prepends the method's `self`.
template <class F>
py::object define(const char* name, std::string error_name, Params params, F&& fn, bool self_first,
                  const Options& o) {
    using T = Traits<std::decay_t<F>>;
    using Args = typename T::Args;
    constexpr bool has_positional = Has<Positionals, Args>::value;
    constexpr bool has_keywords = Has<Keywords, Args>::value;
    constexpr size_t n_named = std::tuple_size_v<Args> - has_positional - has_keywords;
    if constexpr (has_keywords)
        static_assert(std::is_same_v<std::tuple_element_t<std::tuple_size_v<Args> - 1, Args>, Keywords>,
                      "lt::Keywords must be the last parameter");
    if constexpr (has_positional)
        static_assert(std::is_same_v<std::tuple_element_t<n_named, Args>, Positionals>,
                      "lt::Positionals must follow the named parameters");
    if (self_first) params.insert(params.begin(), Signature::Param("self"));
    if (params.size() != n_named) {
        throw std::logic_error(std::string("definition of ") + name +
                               ": the parameter list and the callable disagree in length");
    }
    const Signature& sig = keep_signature(std::move(error_name), std::move(params), o.style,
                                          Signature::Rest{has_positional, has_keywords});
    Invoker invoker = [fn = std::forward<F>(fn)](const Signature& s, Signature::Bound& b) {
        return invoke(fn, s, b, static_cast<Args*>(nullptr),
                      std::make_index_sequence<std::tuple_size_v<Args>>());
    };
    return make_function(name, sig, std::move(invoker), o.doc);
}

template <class... Extra>
Options options(const Extra&... extra) {
    Options o;
    (apply(o, extra), ...);
    return o;
}

}  // namespace bind_detail

// A function object bound like a host function, not published anywhere (for a raw entry point
// that hands its general calls to it).
template <class F, class... Extra>
py::object function(const char* name, Params params, F&& fn, const Extra&... extra) {
    auto o = bind_detail::options(extra...);
    std::string error_name = o.error_name.empty() ? std::string(name) : o.error_name;
    return bind_detail::define(name, std::move(error_name), std::move(params), std::forward<F>(fn),
                               false, o);
}

// A module-level function `name` on `m`.
template <class F, class... Extra>
void def(py::module_& m, const char* name, Params params, F&& fn, const Extra&... extra) {
    py::object f = function(name, std::move(params), std::forward<F>(fn), extra...);
    // pybind11's functions take their __module__ from the "scope" they are defined in.
    f.attr("__module__") = m.attr("__name__");
    m.attr(name) = f;
}

// A method of the host class `owner`, ready to be stored in its class dictionary (it binds to
// instances like a function written in the host). Errors name it "<owner>.<name>".
template <class F, class... Extra>
py::object method(std::string_view owner, const char* name, Params params, F&& fn,
                  const Extra&... extra) {
    auto o = bind_detail::options(extra...);
    std::string error_name =
        o.error_name.empty() ? std::string(owner) + "." + name : o.error_name;
    py::object f = bind_detail::define(name, std::move(error_name), std::move(params),
                                       std::forward<F>(fn), true, o);
    return as_instance_method(f);
}

}  // namespace lt
