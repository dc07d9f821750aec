// Bounded busy polling, for the simulated machine's threads that hand work to
// each other (the controllers' workers, the emulated GPU's blocks).
//
// A hand-over through the scheduler (a futex wake, a sleep, a yield) costs tens
// of microseconds on a loaded machine, far more than the other side usually
// needs to answer; so a thread that runs out of work polls for a short while
// before it sleeps, and stops polling once the budget is spent.
//
//   if (!sim::spin_until([&] { return kicked.load(); }, sim::kSpinBudget)) sleep_on_condition();
#pragma once

#include <chrono>
#include <thread>

namespace sim {

// How long a thread polls after its last work before it sleeps.
inline constexpr std::chrono::microseconds kSpinBudget{50};

// One poll's pause: the core goes to whichever thread waits for it, so on a
// machine with more runnable threads than cores the spin costs the others little,
// and on a quiet one it returns at once.
inline void spin_pause() { std::this_thread::yield(); }

// Polls `ready` until it holds (true) or `budget` has passed (false).
template <class Ready>
bool spin_until(Ready ready, std::chrono::nanoseconds budget) {
  const auto until = std::chrono::steady_clock::now() + budget;
  for (;;) {
    if (ready()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    spin_pause();
  }
}

}  // namespace sim
