#include "statistics_columns.hpp"

#include <limits>

#include "lt/host.hpp"

namespace lt_performance {

const std::vector<std::string>& result_column_names() {
    static const std::vector<std::string> names = {"datetime", "strategy_portfolio_value", "close",
                                                   "action"};
    return names;
}

ResultColumns::ResultColumns(py::object path, const std::string& fs_path) {
    {
        py::gil_scoped_release unlocked;
        file_ = ResultFile::open(fs_path, result_column_names());
    }
    if (file_) {
        rows_ = file_->rows();
        return;
    }
    // The file holds something the native reader does not copy exactly (or cannot be opened):
    // pandas reads it, with its own results and errors.
    py::object pd = py::module_::import("pandas");
    frame_ = pd.attr("DataFrame")(pd.attr("read_csv")(path));
    rows_ = py::len(frame_);
    fallback_.resize(result_column_names().size());
    fallback_texts_.resize(result_column_names().size());
}

ResultColumns::~ResultColumns() {
    // Giving back a large file's bytes takes a while; other host threads need not wait for it.
    if (file_) {
        py::gil_scoped_release unlocked;
        file_.reset();
    }
}

void ResultColumns::require(ColumnId column) {
    const std::string& name = result_column_names()[column];
    if (file_) {
        if (!file_->has(column)) {
            PyErr_SetObject(PyExc_KeyError, py::str(name).ptr());
            throw py::error_already_set();
        }
        return;
    }
    if (fallback_[column]) return;
    // Cells as a mapping over the column hands them: host scalars, the texts themselves.
    py::object series = frame_[py::str(name)];
    py::object values = series.attr("astype")(py::str("object")).attr("tolist")();
    if (!PyList_CheckExact(values.ptr())) throw py::type_error("column values are not a list");
    // Kept as a tuple: the native decoders read the texts' bytes with the interpreter lock
    // released, and no host code can take a text out of a tuple (as it could out of a list) while
    // they do.
    py::object held = lt::steal(PyList_AsTuple(values.ptr()));
    if (static_cast<std::size_t>(PyTuple_GET_SIZE(held.ptr())) != rows_)
        throw py::value_error("column length differs from the table's");
    fallback_[column] = held;
    std::vector<CellText>& texts = fallback_texts_[column];
    texts.assign(rows_, CellText{});
    for (std::size_t r = 0; r < rows_; ++r) {
        PyObject* obj = PyTuple_GET_ITEM(held.ptr(), static_cast<Py_ssize_t>(r));
        if (!PyUnicode_CheckExact(obj)) continue;
        Py_ssize_t n = 0;
        const char* s = PyUnicode_AsUTF8AndSize(obj, &n);
        if (!s) {
            PyErr_Clear();  // not encodable: the host reads it
            continue;
        }
        texts[r] = CellText{false, std::string_view(s, static_cast<std::size_t>(n))};  // held by the tuple
    }
}

CellColumn ResultColumns::texts(ColumnId column) const {
    if (file_) return CellColumn(*file_, column);
    return CellColumn(fallback_texts_[column]);
}

ResultColumns::Cell ResultColumns::cell(ColumnId column, std::size_t row) const {
    Cell out;
    if (file_) {
        ResultFile::Cell c = file_->cell(column, row);
        if (!c.missing) {
            out.is_text = true;
            out.text = c.text;
        } else {
            out.object = py::float_(std::numeric_limits<double>::quiet_NaN());
        }
        return out;
    }
    // Held before anything that can run host code (the UTF-8 form is made on first request).
    out.object = py::reinterpret_borrow<py::object>(
        PyTuple_GET_ITEM(fallback_[column].ptr(), static_cast<Py_ssize_t>(row)));
    if (PyUnicode_CheckExact(out.object.ptr())) {
        Py_ssize_t n = 0;
        const char* s = PyUnicode_AsUTF8AndSize(out.object.ptr(), &n);
        if (s) {
            out.is_text = true;
            out.text = std::string_view(s, static_cast<std::size_t>(n));  // held by out.object
            return out;
        }
        PyErr_Clear();
    }
    return out;
}

}  // namespace lt_performance
