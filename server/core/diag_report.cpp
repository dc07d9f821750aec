// WorkerThread::WriteDiagReport: the diagnostic report after a GPU error: the kernels' command and parity
// job pools, gzip-compressed and scrambled, into the log folder, once.
#include "server/core/worker_thread.h"

#include <cstdint>
#include <ctime>
#include <memory>
#include <new>
#include <string>

#include <spdlog/spdlog.h>
#include <zlib.h>

#include "server/core/gzip_compress.h"
#include "server/base/state_names.h"
#include "server/gpu/abi/ipc_handshake.h"
#include "server/hw/gpu/gpu_diag.h"
#include "server/hw/gpu/gpu_printf.h"
#include "server/hw/sys/file_utils.h"
#include "server/hw/sys/install_paths.h"

namespace {

std::string report_path(std::time_t created) {
  std::tm local{};
  localtime_r(&created, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &local);
  return get_log_dir() + "diagReport-" + stamp;
}

void log_report_failure(const std::string& cause) {
  spdlog::error("Failed to generate diagnostic report: {}", cause);
}

// The creation time as 8 bytes little-endian, then the scrambled gzip stream
// of the pools. Every failure is logged and leaves no file.
void write_report(std::time_t created) {
  // Zeroed: the copies leave the padding after the pool counter unwritten.
  std::unique_ptr<std::uint8_t[]> dump(new (std::nothrow) std::uint8_t[kGpuDiagBytes]());
  if (!dump) return log_report_failure("out of memory");
  if (gpu_diag_dump(dump.get()) != 0) {
    spdlog::error("Failed to get diag report");
    return;
  }
  GzipResult gz;
  try {
    gz = GzipCompress(dump.get(), kGpuDiagBytes, Z_DEFAULT_COMPRESSION);
  } catch (const std::bad_alloc&) {
    gz.error = "out of memory";
  }
  dump.reset();
  if (!gz.ok()) return log_report_failure(gz.error);

  const auto seed = static_cast<std::uint64_t>(created);
  xorshift_scramble(gz.bytes.data(), gz.bytes.size(), seed);
  std::string content;
  try {
    content.reserve(8 + gz.bytes.size());
  } catch (const std::bad_alloc&) {
    return log_report_failure("out of memory");
  }
  for (int i = 0; i < 8; ++i) content.push_back(static_cast<char>(seed >> (8 * i)));
  content += gz.bytes;
  const std::string path = report_path(created);
  if (write_whole_file(path, content) == 0) spdlog::info("Diagnostic report created: {}", path);
}

}  // namespace

void WorkerThread::WriteDiagReport() {
  IPCPage& page = *platform_.ipc_page;
  if (ipc_load(page.gpu_halted) != 0 || ipc_load(page.gpu_error) == 0) return;
  const std::time_t created = std::time(nullptr);
  spdlog::error("GPU assertion occured");
  dump_gpu_printf();
  spdlog::info("Generating diagnostic report...");
  write_report(created);
  // Whether or not a report was written: the kernels stay parked, the report
  // is not tried again, and the service refuses to stop.
  ipc_store(page.gpu_halted, std::uint8_t{1});
}
