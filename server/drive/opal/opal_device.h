// The TCG session driver of one self-encrypting drive behind the storage
// driver: Level 0 Discovery, and the Locking SP session that unlocks the
// global range. One lives for one probe or unlock; calls for different drives
// run at once, sharing only the driver handle.
//
//   CDravoOpalDevice device(driver, slot);
//   if (device.Discovery0() == 0 && device.is_locked()) device.UnlockGlobalRange(key);
//
// Results are 0, a Windows system error code of the transport, 1380 (the
// drive refused the session) or 1359 (the drive refused the unlock, or the
// host challenge could not be derived).
#pragma once

#include <cstdint>
#include <memory>

#include "server/drive/opal/opal_invoker.h"

inline constexpr plat::DWORD kOpalSetRefused = 1359;      // ERROR_INTERNAL_ERROR
inline constexpr plat::DWORD kOpalSessionRefused = 1380;  // ERROR_LOGON_NOT_GRANTED

// Feature codes of Level 0 Discovery and the security subsystem classes.
inline constexpr std::uint16_t kOpalFeatureTper = 0x0001;
inline constexpr std::uint16_t kOpalFeatureLocking = 0x0002;
inline constexpr std::uint16_t kOpalFeatureGeometry = 0x0003;
inline constexpr std::uint16_t kOpalSscEnterprise = 0x0100;
inline constexpr std::uint16_t kOpalSscOpalV1 = 0x0200;
inline constexpr std::uint16_t kOpalFeatureSingleUser = 0x0201;
inline constexpr std::uint16_t kOpalFeatureDataStore = 0x0202;
inline constexpr std::uint16_t kOpalSscOpalV2 = 0x0203;

inline constexpr std::int32_t kOpalHostSessionNumber = 257;

class CDravoOpalDevice {
 public:
  CDravoOpalDevice(DravoHandlePtr driver, std::int32_t instance);
  // Over another transport (tests hand in recorded drive answers).
  CDravoOpalDevice(std::unique_ptr<COpalInvoker> invoker, std::int32_t instance);
  virtual ~CDravoOpalDevice() = default;
  CDravoOpalDevice(const CDravoOpalDevice&) = delete;
  CDravoOpalDevice& operator=(const CDravoOpalDevice&) = delete;

  plat::DWORD Discovery0();
  std::uint16_t base_comid() const;
  bool is_locked() const;
  plat::DWORD StartSession(std::uint32_t* tsn, std::int32_t hsn, std::int32_t sp_key, std::int32_t write,
                           const char* key);
  void EndSession(std::int32_t hsn, std::uint32_t tsn);
  plat::DWORD UnlockGlobalRange(const char* key);

  std::int32_t last_method_status() const { return last_method_status_; }
  std::uint16_t security_subsystem_class() const { return ssc_; }

 private:
  static constexpr std::uint32_t kExchangeBytes = 4096;
  struct Exchange {
    plat::DWORD send = 0;  // IF-SEND's result
    plat::DWORD recv = 0;  // IF-RECV's result, when the send succeeded
  };
  // Sends the whole 4096-byte buffer and receives the reply into it.
  Exchange Run(std::uint8_t* buffer);
  void Record(std::uint16_t code, const std::uint8_t* data, std::uint32_t available);

  std::int32_t last_method_status_;
  std::uint8_t tper_[12] = {};
  std::uint8_t locking_[12] = {};
  std::uint8_t geometry_[28] = {};
  std::uint8_t enterprise_[16] = {};
  std::uint8_t single_user_[12] = {};
  std::uint8_t opal_v1_[4] = {};
  std::uint8_t opal_v2_[16] = {};
  std::uint8_t datastore_[12] = {};
  std::uint16_t ssc_ = 0;
  std::int32_t instance_;
  std::unique_ptr<COpalInvoker> invoker_;
};
