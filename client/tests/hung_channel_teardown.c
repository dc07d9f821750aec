// Preloaded into dravoctl by a test: a channel's teardown never returns, as the RPC
// library's did when its timer thread lost a wake-up. A program that still tears its
// channels down at its end waits here until the test's time bound kills it.
#include <unistd.h>

void grpc_channel_destroy(void* channel) {
  (void)channel;
  for (;;) pause();
}
