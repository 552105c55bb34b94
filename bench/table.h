// The figures side by side: one row per figure, one column for the direct
// path and one per daemon binary; then every run as measured.
#pragma once

#include <string>
#include <vector>

#include "measure.h"

namespace bench {

// One figure: its name, the direct path's cell and one cell per daemon.
struct Row {
  std::string figure;
  std::string direct;
  std::vector<std::string> daemons;
};

std::vector<Row> figure_rows(const Settings& settings, const DirectFigures& direct,
                             const std::vector<DaemonFigures>& daemons);
// The row of the same figure over several runs: each number in each cell is
// the median of that number over the runs.
Row median_row(const std::vector<Row>& runs);
void print_rows(const std::vector<Row>& rows, const std::vector<DaemonFigures>& daemons);
// Each daemon's binary, its system call count and its crowd rounds.
void print_notes(const Settings& settings, const std::vector<DaemonFigures>& daemons);
void print_runs(const std::vector<LoggedRun>& runs);
void print_traces(const std::vector<DaemonFigures>& daemons);
// The reference comparison: per program the median and min–max over the
// rounds of each figure, then each daemon's figures over the essential
// proxy's (each of its modes), taken round by round.
void print_reference(const Settings& settings, const std::vector<ReferenceProgram>& programs);

}  // namespace bench
