/*
 * Guards a module's one-time initialisation: raises ImportError naming the dotted module if the
 * caller's flag already reads true.
 */
#include "lt/module.hpp"

#include <string>

namespace lt {

void refuse_second_init(bool& initialised, const char* dotted_name) {
    if (initialised) {
        throw pybind11::import_error(std::string("module ") + dotted_name +
                                     " is already initialised in this process; a second "
                                     "initialisation is refused");
    }
}

}  // namespace lt
