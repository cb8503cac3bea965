// Start-up work that the first answer does not need: the sweeps of what a
// crash or kill left behind. The setup hook hands it over; it runs once,
// after the shell's first answer, or earlier on the thread of whatever could
// be confused by what it clears, which runs it there or waits for the run
// under way.
#pragma once

#include <functional>

namespace velmora::core {

// Replaces work that has not started yet.
void defer_startup_work(std::function<void()> work);

// Runs the deferred work unless it has run; waits while another thread runs
// it. Returns at once when there is none.
void finish_startup_work();

}  // namespace velmora::core
