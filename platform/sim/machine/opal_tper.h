// A TCG Storage TPer inside the NVMe controller model: what a self-encrypting
// drive answers to Security Send and Receive (protocol 1), enough for a host to
// find it locked and unlock its global range.
//
//   Level 0 Discovery (ComID 1): TPer, Locking, Geometry and the SSC
//     descriptor of the configured class (none for `ssc: none`), with the
//     base ComID; the Locking flags say Locked while either lock is set.
//   StartSession to the Locking SP: with HostChallenge and HostSigningAuthority
//     Admin1 the challenge must equal Admin1's PIN, PBKDF2-HMAC-SHA1 of the
//     configured password (OpenSSL, independent of the host's derivation);
//     without either the session is unauthenticated and may Get but not Set.
//     The answer is a SyncSession (HSN, TSN, status).
//   Get and Set of ReadLocked (7) and WriteLocked (8) of the global range;
//   EndSession.
//
// A reply waits for the next Security Receive on the base ComID; until it is
// due (the reply-delay knob) that receive gets an empty ComPacket with
// outstanding data 1. The drive locks again at power_on(). Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/annotated_mutex.h"
#include "platform/sim/machine/machine_config.h"

namespace sim {

class OpalTper {
 public:
  // Replies broken on purpose.
  enum class Malformed {
    None,
    LengthPastBuffer,  // the ComPacket length runs past the receive buffer
    ShortHeaders,      // the ComPacket is shorter than the packet and sub-packet headers
    TruncatedToken,    // the payload ends inside an atom
  };
  struct Knobs {
    std::chrono::milliseconds reply_delay{0};
    bool sync_named_values = false;  // SyncSession carries named values after the TSN
    std::optional<std::uint8_t> start_session_status = std::nullopt;  // forced method status
    std::optional<std::uint8_t> set_status = std::nullopt;
    Malformed malformed = Malformed::None;
  };

  // `block_size`: the namespace's logical block, reported by Geometry.
  OpalTper(OpalConfig config, std::uint32_t block_size);

  // NVMe statuses (nvme::Status).
  std::uint16_t security_send(std::uint8_t protocol, std::uint16_t comid, const std::uint8_t* data,
                              std::size_t length);
  std::uint16_t security_receive(std::uint8_t protocol, std::uint16_t comid, std::uint8_t* out,
                                 std::size_t length);

  bool read_locked() const;
  bool write_locked() const;
  // Power comes back: both locks set, every session gone.
  void power_on();

  Knobs knobs() const;
  void set_knobs(const Knobs& knobs);
  // Methods received, in order: "StartSession", "Get", "Set", "EndSession", "Other".
  std::vector<std::string> methods() const;
  void clear_methods();

 private:
  struct Session {
    bool open = false;
    std::uint32_t hsn = 0;
    std::uint32_t tsn = 0;
    bool authenticated = false;
    bool write = false;
  };

  std::vector<std::uint8_t> discovery() const DRAVO_REQUIRES(mutex_);
  std::vector<std::uint8_t> answer(const std::uint8_t* data, std::size_t length)
      DRAVO_REQUIRES(mutex_);
  std::vector<std::uint8_t> start_session(const std::uint8_t* payload, std::size_t length)
      DRAVO_REQUIRES(mutex_);
  std::vector<std::uint8_t> session_method(std::uint32_t tsn, std::uint32_t hsn, const std::uint8_t* payload,
                                           std::size_t length) DRAVO_REQUIRES(mutex_);
  std::vector<std::uint8_t> compacket(std::uint32_t tsn, std::uint32_t hsn, std::vector<std::uint8_t> payload) const
      DRAVO_REQUIRES(mutex_);

  const OpalConfig config_;
  const std::uint32_t block_size_;
  const std::vector<std::uint8_t> admin1_pin_;
  mutable AnnotatedMutex mutex_;
  Knobs knobs_ DRAVO_GUARDED_BY(mutex_);
  bool read_locked_ DRAVO_GUARDED_BY(mutex_) = true;
  bool write_locked_ DRAVO_GUARDED_BY(mutex_) = true;
  Session session_ DRAVO_GUARDED_BY(mutex_);
  std::uint32_t next_tsn_ DRAVO_GUARDED_BY(mutex_) = 0x1001;
  std::vector<std::uint8_t> reply_ DRAVO_GUARDED_BY(mutex_);
  std::chrono::steady_clock::time_point due_ DRAVO_GUARDED_BY(mutex_);
  std::vector<std::string> methods_ DRAVO_GUARDED_BY(mutex_);
};

}  // namespace sim
