#include "statistics.hpp"

namespace lt_performance {

void register_statistics(lt::ClassBuilder&) {}

}  // namespace lt_performance
