// The statistics side of PerformanceCTA: calc_statistics() and save().
#pragma once
#include "lt/host.hpp"

namespace lt_performance {

// Adds calc_statistics and save to the PerformanceCTA class being built. They work on the
// instance attributes that the constructor sets.
void register_statistics(lt::ClassBuilder& cls);

}  // namespace lt_performance
