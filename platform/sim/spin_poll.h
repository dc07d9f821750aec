// Bounded busy polling, for the simulated machine's threads that hand work to
// each other (the controllers' workers, the emulated GPU's blocks).
//
// A hand-over through the scheduler (a futex wake, a sleep, a yield) costs tens
// of microseconds on a loaded machine, far more than the other side usually
// needs to answer; so a thread that runs out of work polls for a short while
// before it sleeps, and stops polling once the budget is spent.
//
//   if (!sim::spin_until([&] { return kicked.load(); }, sim::kWokenSpinBudget)) sleep_on_condition();
#pragma once

#include <chrono>
#include <thread>

namespace sim {

// How long a thread polls after its last work before it sleeps, by how it
// sleeps. One that a signal wakes (a controller's worker, on its doorbell)
// loses a few microseconds to the wake, so it polls briefly: with many
// controllers busy at once, as in PD creation, long spins would take the
// processors from the threads with work. One that sleeps a timed pause (an
// emulated GPU block, which nothing signals) polls longer than the gaps of a
// busy data path (a batch's round trip through the members), since a timed
// sleep on a virtual machine lasts 100 us at the least and at times over a
// millisecond, and a block that sleeps in such a gap stretches the next one.
inline constexpr std::chrono::microseconds kWokenSpinBudget{50};
inline constexpr std::chrono::microseconds kTimedSpinBudget{200};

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
