/*
 * Gives each block of the grid a host thread that runs the kernel with its own context and
 * zero-filled dynamic shared memory, then joins them all.
 */
#include "platform/sim/gpu/grid_launch.h"

#include <thread>
#include <vector>

namespace sim {
namespace {

void run_block(const std::function<void()>& kernel, emu::BlockContext context) {
  std::vector<unsigned char> shared(context.dynamic_shared_size);
  context.dynamic_shared = shared.data();
  emu::set_current_block(&context);
  kernel();
  emu::set_current_block(nullptr);
}

}  // namespace

void run_grid(const std::function<void()>& kernel, emu::Dim3 grid, emu::Dim3 block,
              std::size_t dynamic_shared) {
  std::vector<std::thread> blocks;
  // Widening the first factor makes the whole product std::size_t; a grid of 2 x 3 x 1 reserves
  // room for 6 threads.
  blocks.reserve(std::size_t{grid.x} * grid.y * grid.z);
  for (unsigned z = 0; z < grid.z; ++z)
    for (unsigned y = 0; y < grid.y; ++y)
      for (unsigned x = 0; x < grid.x; ++x)
        blocks.emplace_back(run_block, std::cref(kernel),
                            emu::BlockContext{grid, block, {x, y, z}, nullptr, dynamic_shared});
  for (std::thread& t : blocks) t.join();
}

}  // namespace sim
