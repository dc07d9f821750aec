// Transports of TCG security-protocol data to a drive. COpalWinInvoker carries
// IF-SEND and IF-RECV through the storage driver's IOCTL_SEC_SEND and
// IOCTL_SEC_RECV on the shared driver handle; the ATA and SCSI pass-through
// forms are there for drives reached by their own disk path (nothing uses them
// yet).
//
//   COpalWinInvoker invoker(driver);
//   std::uint8_t level0[2048] = {};
//   plat::DWORD rc = invoker.IfRecv(slot, level0, sizeof level0, 1, 0x0001);  // 0 or a Win32 code
//
// Every transfer returns 0 or a Windows system error code: 1167 when the
// invoker has no valid handle. One thread uses an invoker at a time; invokers
// on one driver handle run at once.
#pragma once

#include <cstdint>
#include <string>

#include "platform/win32_types.h"
#include "server/hw/driver/driver_channel.h"

// The invoker has no usable handle (ERROR_DEVICE_NOT_CONNECTED).
inline constexpr plat::DWORD kOpalNotConnected = 1167;

class COpalInvoker {
 public:
  virtual ~COpalInvoker() = default;
  virtual plat::DWORD Open() = 0;
  virtual void Close() = 0;
  virtual plat::DWORD AtaTrustedSend(std::uint8_t* buffer, std::uint32_t length, std::uint8_t protocol,
                                     std::uint16_t comid) = 0;
  virtual plat::DWORD ScsiSecurityProtocolOut(std::uint8_t* buffer, std::uint32_t length,
                                              std::uint8_t protocol, std::uint16_t comid) = 0;
  virtual plat::DWORD IfSend(std::uint32_t instance, const std::uint8_t* buffer, std::uint32_t length,
                             std::uint8_t protocol, std::uint16_t comid) = 0;
  virtual plat::DWORD AtaTrustedReceive(std::uint8_t* buffer, std::uint32_t length, std::uint8_t protocol,
                                        std::uint16_t comid) = 0;
  virtual plat::DWORD ScsiSecurityProtocolIn(std::uint8_t* buffer, std::uint32_t length,
                                             std::uint8_t protocol, std::uint16_t comid) = 0;
  virtual plat::DWORD IfRecv(std::uint32_t instance, std::uint8_t* buffer, std::uint32_t length,
                             std::uint8_t protocol, std::uint16_t comid) = 0;
};

class COpalWinInvoker final : public COpalInvoker {
 public:
  // Shares the handle (which may be empty) and opens the invoker on it.
  explicit COpalWinInvoker(DravoHandlePtr driver);
  ~COpalWinInvoker() override;
  COpalWinInvoker(const COpalWinInvoker&) = delete;
  COpalWinInvoker& operator=(const COpalWinInvoker&) = delete;

  // With a valid supplied handle: open. With an invalid one: 0, and closed.
  plat::DWORD Open() override;
  // A supplied handle is never closed here; its owner closes it.
  void Close() override;
  plat::DWORD AtaTrustedSend(std::uint8_t* buffer, std::uint32_t length, std::uint8_t protocol,
                             std::uint16_t comid) override;
  plat::DWORD ScsiSecurityProtocolOut(std::uint8_t* buffer, std::uint32_t length, std::uint8_t protocol,
                                      std::uint16_t comid) override;
  plat::DWORD IfSend(std::uint32_t instance, const std::uint8_t* buffer, std::uint32_t length,
                     std::uint8_t protocol, std::uint16_t comid) override;
  plat::DWORD AtaTrustedReceive(std::uint8_t* buffer, std::uint32_t length, std::uint8_t protocol,
                                std::uint16_t comid) override;
  plat::DWORD ScsiSecurityProtocolIn(std::uint8_t* buffer, std::uint32_t length, std::uint8_t protocol,
                                     std::uint16_t comid) override;
  plat::DWORD IfRecv(std::uint32_t instance, std::uint8_t* buffer, std::uint32_t length,
                     std::uint8_t protocol, std::uint16_t comid) override;

 private:
  bool Usable() const;
  plat::DWORD Send(std::uint32_t command, const void* payload, std::uint32_t payload_length, void* reply,
                   std::uint32_t reply_length) const;
  plat::DWORD Ata(bool send, std::uint8_t* buffer, std::uint32_t length, std::uint8_t protocol,
                  std::uint16_t comid);
  plat::DWORD Scsi(bool send, std::uint8_t* buffer, std::uint32_t length, std::uint8_t protocol,
                   std::uint16_t comid);

  std::string device_path_;  // empty: the driver handle is supplied
  DravoHandlePtr driver_;
  bool handle_supplied_ = false;
  bool open_ = false;
};
