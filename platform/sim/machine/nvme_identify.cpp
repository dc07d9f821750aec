// The controller's identity and health data: Identify Controller, Identify
// Namespace and the S.M.A.R.T./health log, shared by the admin queue and the
// Windows storage queries.
#include <algorithm>
#include <cstring>

#include "platform/sim/machine/nvme_controller.h"

namespace sim {
namespace {

template <class T>
void put(std::uint8_t* out, std::size_t offset, T value) {
  std::memcpy(out + offset, &value, sizeof value);
}

void put_text(std::uint8_t* out, std::size_t offset, std::size_t width, const std::string& text) {
  std::memset(out + offset, ' ', width);
  std::memcpy(out + offset, text.data(), std::min(width, text.size()));
}

void put_counter(std::uint8_t* out, std::size_t offset, std::uint64_t value) {
  put(out, offset, value);  // 128-bit little-endian counters; the high half stays 0
}

}  // namespace

std::uint16_t NvmeController::identify(std::uint8_t cns, std::uint32_t nsid,
                                       std::uint8_t out[4096]) const {
  std::memset(out, 0, 4096);
  const NvmeControllerConfig& c = config_;
  if (cns == nvme::kCnsController) {
    put<std::uint16_t>(out, 0, c.vendor_id);
    put<std::uint16_t>(out, 2, c.subsystem_vendor_id);
    put_text(out, 4, 20, c.serial);
    put_text(out, 24, 40, c.model);
    put_text(out, 64, 8, c.firmware);
    out[77] = static_cast<std::uint8_t>(nvme::log2_of(c.mdts_pages));  // MDTS in minimum pages
    put<std::uint16_t>(out, 78, 1);                               // CNTLID
    put<std::uint32_t>(out, 80, c.version);
    // A TPer answers Security Send and Receive (OACS bit 0).
    put<std::uint16_t>(out, 256, static_cast<std::uint16_t>(c.oacs | (c.opal ? 0x1 : 0)));
    out[258] = 3;  // ACL
    out[259] = 3;  // AERL
    out[512] = 0x66;  // SQES: 64-byte entries
    out[513] = 0x44;  // CQES: 16-byte entries
    put<std::uint32_t>(out, 516, 1);  // NN
    put<std::uint16_t>(out, 520, c.oncs);
    out[525] = c.vwc ? 1 : 0;
    std::memcpy(out + 768, c.nqn.data(), std::min<std::size_t>(c.nqn.size(), 255));
    return nvme::kSuccess;
  }
  if (cns == nvme::kCnsNamespace) {
    if (nsid != 1) return nvme::kInvalidNamespace;
    put<std::uint64_t>(out, 0, block_count());   // NSZE
    put<std::uint64_t>(out, 8, block_count());   // NCAP
    put<std::uint64_t>(out, 16, block_count());  // NUSE
    out[25] = 1;                                  // NLBAF: two formats
    out[26] = c.lba_shift == 12 ? 1 : 0;          // FLBAS
    out[33] = c.dlfeat;
    // NGUID and EUI-64, from the NQN so that they stay the same on every run.
    std::uint64_t h = 1469598103934665603ull;
    for (char ch : nqn_) h = (h ^ static_cast<std::uint8_t>(ch)) * 1099511628211ull;
    put<std::uint64_t>(out, 104, h);
    put<std::uint64_t>(out, 112, h * 31 + 7);
    put<std::uint64_t>(out, 120, h);
    put<std::uint32_t>(out, 128, 9u << 16);   // LBA format 0: 512 bytes
    put<std::uint32_t>(out, 132, 12u << 16);  // LBA format 1: 4096 bytes
    return nvme::kSuccess;
  }
  return nvme::kInvalidField;
}

std::uint16_t NvmeController::smart_log(std::uint8_t out[512]) {
  wait_while_log_hung();
  std::memset(out, 0, 512);
  put<std::uint16_t>(out, 1, config_.temperature_k);
  out[3] = 100;  // available spare
  out[4] = 10;   // available spare threshold
  // Data units are thousands of 512-byte units, rounded up.
  auto units = [&](std::uint64_t blocks) { return ((blocks << config_.lba_shift) / 512 + 999) / 1000; };
  put_counter(out, 32, units(blocks_read_.load()));
  put_counter(out, 48, units(blocks_written_.load()));
  put_counter(out, 64, reads_.load());
  put_counter(out, 80, writes_.load());
  put_counter(out, 112, 1);  // power cycles
  return nvme::kSuccess;
}

}  // namespace sim
