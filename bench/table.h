// The figures side by side: one row per figure, one column for the direct
// path and one per daemon binary; then every run as measured.
#pragma once

#include <vector>

#include "measure.h"

namespace bench {

void print_figures(const Settings& settings, const DirectFigures& direct, const std::vector<DaemonFigures>& daemons);
void print_runs(const std::vector<LoggedRun>& runs);
void print_traces(const std::vector<DaemonFigures>& daemons);

}  // namespace bench
