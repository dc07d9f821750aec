// The launch model: a stream runs its work in order, a grid finishes before the stream's next
// item, persistent kernels keep their streams busy until they end by themselves, two streams
// run at once, and the default stream orders itself against the others.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <thread>

#include "platform/cuda_runtime.h"
#include "platform/sim/gpu/emulated_device.h"
#include "platform/sim/gpu/tests/gpu_fixture.h"
#include "platform/sim/gpu/tests/test_module.h"

namespace gpu_test {
namespace {

using namespace plat;
using namespace std::chrono_literals;

// Polls about once a millisecond and gives up after five seconds, so a kernel that never reacts
// fails the test instead of hanging it. The condition is tested before the deadline, so it runs at
// least once.
bool eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// For words that kernel threads may be writing at the same moment. std::atomic_ref is given a
// non-const type here, hence the cast; the words themselves are not const.
std::uint32_t load(const std::uint32_t& word) {
  return std::atomic_ref(const_cast<std::uint32_t&>(word)).load();
}

// Each entry of args points to one argument, in the order of append_tag's parameters. The entries
// lead to locals that are gone after the return, so the launch must take the values during the
// call. The grid is a single block of one thread, so one launch appends one tag.
cudaError_t launch_tag(TagLog* log, std::uint32_t tag, std::uint32_t delay_ms,
                       cudaStream_t stream) {
  std::uint64_t log_address = reinterpret_cast<std::uintptr_t>(log);
  void* args[] = {&log_address, &tag, &delay_ms};
  return cudaLaunchKernel(append_tag, dim3(1), dim3(1), args, 0, stream);
}

// Takes the control block's device address, which serve() translates back itself. The blocks bump
// beats[first_beat] up to beats[first_beat + blocks - 1], which must stay within the eight
// entries: first_beat 3 with 3 blocks uses 3, 4 and 5.
cudaError_t launch_serve(Control* control, std::uint32_t first_beat, unsigned blocks,
                         cudaStream_t stream) {
  void* args[] = {&control, &first_beat};
  return cudaLaunchKernel(serve, dim3(blocks), dim3(1024), args, 0, stream);
}

// Stops the serve() kernels when a test leaves, also on a failed assertion, and waits for them,
// so that they never outlive the control word they poll.
class ServeKernels {
 public:
  // Takes the host address, since the destructor writes through it directly. Declare the guard
  // after its Registered<Control>: locals are destroyed in reverse order, so the kernels end
  // before their memory is unregistered and freed.
  explicit ServeKernels(Control* host) : host_(host) {}
  ~ServeKernels() {
    // The store has to precede the wait, which would otherwise never return. Storing 1 again after
    // a test has already done so changes nothing.
    std::atomic_ref(host_->stop).store(1);
    cudaDeviceSynchronize();
  }

 private:
  Control* host_;
};

// Only the first item sleeps. If the stream ran its items side by side, tags 2 and 3 would reach
// the log before tag 1.
TEST_F(GpuTest, StreamRunsItsWorkInOrder) {
  Registered<TagLog> log;
  cudaStream_t stream;
  ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
  ASSERT_EQ(launch_tag(log.device(), 1, 30, stream), cudaSuccess);
  ASSERT_EQ(launch_tag(log.device(), 2, 0, stream), cudaSuccess);
  ASSERT_EQ(launch_tag(log.device(), 3, 0, stream), cudaSuccess);
  // The first item's 30 ms sleep is what keeps the stream busy when the host gets here.
  EXPECT_EQ(cudaStreamQuery(stream), cudaErrorNotReady);
  ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
  EXPECT_EQ(cudaStreamQuery(stream), cudaSuccess);
  // Plain reads are enough after the synchronize, because no kernel is writing the log any more.
  ASSERT_EQ(log.host()->count, 3u);
  EXPECT_EQ(log.host()->tags[0], 1u);
  EXPECT_EQ(log.host()->tags[1], 2u);
  EXPECT_EQ(log.host()->tags[2], 3u);
  EXPECT_EQ(cudaStreamDestroy(stream), cudaSuccess);
}

// The four blocks of fill() sleep 10, 20, 30 and 40 ms before they write. A copy that started
// before the whole grid was done would pick up zeros in the later blocks' words.
TEST_F(GpuTest, GridFinishesBeforeTheStreamsNextItem) {
  using Words = std::array<std::uint32_t, 4 * 64>;
  Registered<Words> words;
  // Starts as zeros so that a word copied too early differs from 9. It must live until the stream
  // is synchronized, since the copy is asynchronous.
  Words snapshot{};
  cudaStream_t stream;
  ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
  std::uint32_t* out = words.device()->data();
  std::uint32_t value = 9;
  void* args[] = {&out, &value};
  ASSERT_EQ(cudaLaunchKernel(fill, dim3(4), dim3(64), args, 0, stream), cudaSuccess);
  ASSERT_EQ(cudaMemcpyAsync(snapshot.data(), out, sizeof snapshot, cudaMemcpyDeviceToHost, stream),
            cudaSuccess);
  ASSERT_EQ(cudaStreamSynchronize(stream), cudaSuccess);
  for (std::uint32_t w : snapshot) ASSERT_EQ(w, 9u);
  EXPECT_EQ(cudaStreamDestroy(stream), cudaSuccess);
}

TEST_F(GpuTest, DefaultStreamOrdersItselfAgainstOtherStreams) {
  Registered<TagLog> log;
  cudaStream_t stream;
  ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
  // A synchronous copy waits for the other stream's earlier work...
  ASSERT_EQ(launch_tag(log.device(), 1, 30, stream), cudaSuccess);
  std::uint32_t scratch = 0;
  // The contents of the copy do not matter, only its waiting: tag 1 is counted after a 30 ms
  // sleep, so a copy that did not wait would leave the count at 0.
  ASSERT_EQ(cudaMemcpyToSymbol(table, &scratch, sizeof scratch), cudaSuccess);
  EXPECT_EQ(load(log.host()->count), 1u);
  // ...and work queued on the default stream runs before the other stream's later work.
  ASSERT_EQ(launch_tag(log.device(), 2, 30, nullptr), cudaSuccess);
  // Tag 3 has no delay while tag 2 sleeps 30 ms, so without the ordering between the streams tag 3
  // would land in tags[1].
  ASSERT_EQ(launch_tag(log.device(), 3, 0, stream), cudaSuccess);
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(log.host()->tags[1], 2u);
  EXPECT_EQ(log.host()->tags[2], 3u);
  EXPECT_EQ(cudaStreamDestroy(stream), cudaSuccess);
}

TEST_F(GpuTest, PersistentKernelsOnTwoStreamsRunUntilTheHostWordChanges) {
  Registered<Control> control;
  // Declared after control so that it stops the kernels before control goes away.
  ServeKernels guard(control.host());
  cudaStream_t primary;
  cudaStream_t secondary;
  cudaStream_t copies;
  ASSERT_EQ(cudaStreamCreate(&primary), cudaSuccess);
  ASSERT_EQ(cudaStreamCreate(&secondary), cudaSuccess);
  ASSERT_EQ(cudaStreamCreate(&copies), cudaSuccess);
  // The two grids share one control block but use separate beats: 0 to 2 here, 3 to 5 on the
  // secondary stream.
  ASSERT_EQ(launch_serve(control.device(), 0, 3, primary), cudaSuccess);
  ASSERT_EQ(launch_serve(control.device(), 3, 3, secondary), cudaSuccess);

  // All six blocks poll at once: both grids run concurrently, one host thread per block.
  ASSERT_TRUE(eventually([&] {
    // No block leaves its loop while stop is 0, so six nonzero beats mean that six blocks are
    // running together.
    for (unsigned b = 0; b < 6; ++b)
      if (load(control.host()->beats[b]) == 0) return false;
    return true;
  }));
  EXPECT_EQ(cudaStreamQuery(primary), cudaErrorNotReady);
  EXPECT_EQ(cudaStreamQuery(secondary), cudaErrorNotReady);

  // A private stream is not held up by them.
  std::uint32_t word = 0;
  // The copy needs a stream of its own. On the default stream it would wait for the two kernels,
  // which end only after the store to stop further down.
  ASSERT_EQ(cudaMemcpyFromSymbolAsync(&word, table, sizeof word, 0, cudaMemcpyDeviceToHost, copies),
            cudaSuccess);
  EXPECT_EQ(cudaStreamSynchronize(copies), cudaSuccess);

  // Both grids poll this one word, so a single store ends them. It must come before the
  // synchronize calls, which would otherwise block.
  std::atomic_ref(control.host()->stop).store(1);
  EXPECT_EQ(cudaStreamSynchronize(primary), cudaSuccess);
  EXPECT_EQ(cudaStreamSynchronize(secondary), cudaSuccess);
  EXPECT_EQ(cudaStreamQuery(primary), cudaSuccess);
  EXPECT_EQ(cudaStreamQuery(secondary), cudaSuccess);
  for (cudaStream_t s : {primary, secondary, copies}) EXPECT_EQ(cudaStreamDestroy(s), cudaSuccess);
}

// Destroying a stream makes its handle invalid at once, while work already queued still runs. The
// count of 1 shows both halves: tag 1 was written after the destroy, and the launch of tag 2 was
// refused.
TEST_F(GpuTest, DestroyedStreamStillFinishesItsWork) {
  Registered<TagLog> log;
  cudaStream_t stream;
  ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
  ASSERT_EQ(launch_tag(log.device(), 1, 30, stream), cudaSuccess);
  ASSERT_EQ(cudaStreamDestroy(stream), cudaSuccess);
  EXPECT_EQ(cudaStreamQuery(stream), cudaErrorInvalidResourceHandle);
  EXPECT_EQ(launch_tag(log.device(), 2, 0, stream), cudaErrorInvalidResourceHandle);
  // The stream's handle can no longer be waited on, so the test waits for the whole device.
  ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
  EXPECT_EQ(log.host()->count, 1u);
}

// An ordinary function that is not registered with the module, so launches and attribute calls
// must reject its address.
void not_a_kernel() {}

// Each launch here must be refused. None may start serve(), since nothing in this test sets the
// stop word.
TEST_F(GpuTest, LaunchErrors) {
  Registered<Control> control;
  Control* c = control.device();
  std::uint32_t first = 0;
  void* args[] = {&c, &first};
  const void* serve_entry = reinterpret_cast<const void*>(serve);
  EXPECT_EQ(cudaLaunchKernel(not_a_kernel, dim3(1), dim3(1), nullptr),
            cudaErrorInvalidDeviceFunction);
  // One thread more than the 1024 per block that launch_serve() uses.
  EXPECT_EQ(cudaLaunchKernel(serve_entry, dim3(1), dim3(1025), args, 0, nullptr),
            cudaErrorInvalidConfiguration);
  EXPECT_EQ(cudaLaunchKernel(serve_entry, dim3(0), dim3(1), args, 0, nullptr),
            cudaErrorInvalidConfiguration);
  // serve() takes two parameters, so a missing argument array is an error.
  EXPECT_EQ(cudaLaunchKernel(serve_entry, dim3(1), dim3(1), nullptr, 0, nullptr),
            cudaErrorInvalidValue);
  EXPECT_EQ(cudaLaunchKernel(serve_entry, dim3(1), dim3(1), args, 0,
                             reinterpret_cast<cudaStream_t>(0x999)),
            cudaErrorInvalidResourceHandle);
  // More dynamic shared memory than the kernel allows is refused until the kernel opts in.
  EXPECT_EQ(cudaLaunchKernel(serve_entry, dim3(1), dim3(1), args, 0xC000 + 1, nullptr),
            cudaErrorInvalidValue);
  // The earlier launches failed with other codes, so this shows that the last error holds the
  // latest failure, not the first. Reading it clears it.
  EXPECT_EQ(cudaGetLastError(), cudaErrorInvalidValue);
  EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

TEST_F(GpuTest, KernelAttributesBoundDynamicSharedMemory) {
  EXPECT_EQ(cudaFuncSetAttribute(serve, cudaFuncAttributePreferredSharedMemoryCarveout, 100),
            cudaSuccess);
  // 0x12000 is 73728 bytes, or 72 KiB. This opt-in is what lets the launch at the end of the test
  // through.
  EXPECT_EQ(cudaFuncSetAttribute(serve, cudaFuncAttributeMaxDynamicSharedMemorySize, 0x12000),
            cudaSuccess);
  cudaFuncAttributes attr{};
  ASSERT_EQ(cudaFuncGetAttributes(&attr, serve), cudaSuccess);
  EXPECT_EQ(attr.preferredShmemCarveout, 100);
  EXPECT_EQ(attr.maxDynamicSharedSizeBytes, 0x12000);
  // The dynamic limit set above does not count towards the kernel's static shared memory.
  EXPECT_EQ(attr.sharedSizeBytes, 0u);

  // 101377 is 99 KiB plus one byte. The refused value must leave the earlier 72 KiB in force,
  // because the launch below depends on it.
  EXPECT_EQ(cudaFuncSetAttribute(serve, cudaFuncAttributeMaxDynamicSharedMemorySize, 101377),
            cudaErrorInvalidValue);
  // The carveout is a percentage: 100 was accepted above, 101 is not.
  EXPECT_EQ(cudaFuncSetAttribute(serve, cudaFuncAttributePreferredSharedMemoryCarveout, 101),
            cudaErrorInvalidValue);
  EXPECT_EQ(cudaFuncSetAttribute(not_a_kernel, cudaFuncAttributePreferredSharedMemoryCarveout, 0),
            cudaErrorInvalidDeviceFunction);

  // 64 KiB of dynamic shared memory: above the default 48 KiB, within what the kernel opted in to.
  Registered<Control> control;
  // Unlike in LaunchErrors, the launch below really starts serve(), so it needs a guard to end it.
  ServeKernels guard(control.host());
  Control* c = control.device();
  std::uint32_t first = 0;
  void* args[] = {&c, &first};
  EXPECT_EQ(cudaLaunchKernel(serve, dim3(1), dim3(1), args, 0x10000), cudaSuccess);
}

// serve() copies an injected fault into control->error and goes on polling, so the fault becomes
// visible to the host while the kernel's stream stays busy.
TEST_F(GpuTest, InjectedFaultReachesRunningKernelsAndLeavesTheGpuReadable) {
  Registered<Control> control;
  ServeKernels guard(control.host());
  cudaStream_t stream;
  cudaStream_t copies;
  ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
  ASSERT_EQ(cudaStreamCreate(&copies), cudaSuccess);
  ASSERT_EQ(launch_serve(control.device(), 0, 1, stream), cudaSuccess);
  // Waits for the first beat so that the fault meets a kernel that is already running.
  ASSERT_TRUE(eventually([&] { return load(control.host()->beats[0]) != 0; }));

  sim::gpu().inject_kernel_fault(710);
  // The error word is signed, so the load() helper for unsigned words does not fit.
  ASSERT_TRUE(eventually([&] { return std::atomic_ref(control.host()->error).load() == 710; }));
  EXPECT_EQ(cudaStreamQuery(stream), cudaErrorNotReady);
  // What a diagnostic report reads after the error still comes off the GPU.
  pool[100] = 0x5A;
  unsigned char byte = 0;
  // Goes through a second stream, because the first is still held by the kernel.
  ASSERT_EQ(cudaMemcpyFromSymbolAsync(&byte, pool, 1, 100, cudaMemcpyDeviceToHost, copies),
            cudaSuccess);
  ASSERT_EQ(cudaStreamSynchronize(copies), cudaSuccess);
  EXPECT_EQ(byte, 0x5A);
}

TEST(GpuExit, KernelsStillRunningEndTheProcess) {
  // The emulated GPU runs blocks on host threads, and a plain fork carries over only the calling
  // thread. The threadsafe style runs the test program afresh for the child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child asks for exit code 0 but must end with 70, because its serve() kernel is never told
  // to stop. The control block is deliberately not freed, so the kernel still has a valid word to
  // poll during exit.
  EXPECT_EXIT(
      {
        auto* control = new Control{};
        void* device = nullptr;
        cudaHostRegister(control, sizeof *control, cudaHostRegisterMapped);
        cudaHostGetDevicePointer(&device, control, 0);
        launch_serve(static_cast<Control*>(device), 0, 1, nullptr);
        std::exit(0);
      },
      ::testing::ExitedWithCode(70), "kernels still running at process exit");
}

}  // namespace
}  // namespace gpu_test
