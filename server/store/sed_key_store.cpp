/*
 * Converts drive keys between plain bytes and the strings held in the configuration's map of GUID,
 * then range, then value. A read looks the string up there and lets its prefix decide between
 * unsealing and the XOR, while setting a key seals it before touching the map. Sealing and
 * unsealing build their entropy from the same GUID and range, so a value opens only under the pair
 * it was stored with. The resealing pass converts the map in place first, then goes through the
 * drive entries, which can only fill a missing range 0.
 */
#include "server/store/sed_key_store.h"

#include <cerrno>
#include <string_view>

#include <spdlog/spdlog.h>

#include "platform/win32_crypt.h"
#include "server/store/base64_text.h"

namespace {

constexpr std::string_view kSealedPrefix = "kek1:";

bool is_sealed(const std::string& stored) { return stored.starts_with(kSealedPrefix); }

std::string entropy_text(const std::string& guid, std::uint32_t range) {
  return guid + "/" + std::to_string(range);
}

// Borrows the string's buffer without copying, so the string must outlive the crypt call; that is
// why the callers keep the entropy in a named local. The cast is there because the blob's pointer
// is not const.
plat::DATA_BLOB blob_of(const std::string& bytes) {
  return {static_cast<plat::DWORD>(bytes.size()),
          reinterpret_cast<plat::BYTE*>(const_cast<char*>(bytes.data()))};
}

// Takes the bytes out of a buffer the crypt calls handed out, wiping it first.
std::string take_blob(plat::DATA_BLOB& blob) {
  std::string bytes(reinterpret_cast<const char*>(blob.pbData), blob.cbData);
  if (blob.pbData) {
    // The volatile pointer keeps the compiler from dropping these stores as useless ones to memory
    // about to be freed.
    volatile plat::BYTE* p = blob.pbData;
    for (plat::DWORD i = 0; i < blob.cbData; ++i) p[i] = 0;
    plat::LocalFree(blob.pbData);
  }
  blob = {};
  return bytes;
}

int seal_sed_key(const std::string& guid, std::uint32_t range, const std::string& key, std::string& stored) {
  std::string entropy = entropy_text(guid, range);
  plat::DATA_BLOB clear = blob_of(key), salt = blob_of(entropy), sealed{};
  if (!plat::CryptProtectData(&clear, nullptr, &salt, nullptr, nullptr, plat::CRYPTPROTECT_UI_FORBIDDEN,
                              &sealed)) {
    const plat::DWORD error = plat::GetLastError();
    spdlog::error("Failed to seal the SED key of {}: {}", guid, error);
    // Callers take a negative result as failure, so an error number of 0 becomes -EIO instead of
    // passing for success; error 5 comes back as -5.
    return error ? -static_cast<int>(error) : -EIO;
  }
  stored = std::string(kSealedPrefix) + base64_encode(take_blob(sealed));
  return 0;
}

// The key of a sealed value; false when it does not open.
bool open_sed_key(const std::string& guid, std::uint32_t range, const std::string& stored, std::string& key) {
  // The caller has checked the prefix, so the text is long enough for substr, which throws when
  // the offset lies past the end.
  const auto blob = base64_decode(std::string_view(stored).substr(kSealedPrefix.size()));
  if (!blob) return false;
  std::string entropy = entropy_text(guid, range);
  plat::DATA_BLOB sealed = blob_of(*blob), salt = blob_of(entropy), clear{};
  if (!plat::CryptUnprotectData(&sealed, nullptr, &salt, nullptr, nullptr, plat::CRYPTPROTECT_UI_FORBIDDEN,
                                &clear))
    return false;
  key = take_blob(clear);
  return true;
}

const std::string* stored_value(const dvapi::DravoConfig& config, const std::string& guid, std::uint32_t range) {
  const auto& keys = config.sed_conf().key_map();
  const auto entry = keys.find(guid);
  if (entry == keys.end()) return nullptr;
  const auto value = entry->second.range_key().find(range);
  return value == entry->second.range_key().end() ? nullptr : &value->second;
}

// Stores a plain key read from an earlier form, unless range 0 has a key. When
// it cannot be sealed it is kept in the earlier form, which the stored form of
// a drive entry leaves out, so that it is not lost; the next load seals it.
int adopt_plain_key(dvapi::DravoConfig& config, const std::string& guid, const std::string& key) {
  // A value already at range 0 counts even if it would not open, so a drive entry never replaces
  // it.
  if (key.empty() || guid.empty() || config_has_sed_key(config, guid, 0)) return 0;
  const int rc = config_set_sed_key(config, guid, 0, key);
  if (rc < 0)
    (*(*config.mutable_sed_conf()->mutable_key_map())[guid].mutable_range_key())[0] = xor_sed_key(guid, key);
  return rc;
}

}  // namespace

std::string xor_sed_key(const std::string& guid, const std::string& text) {
  if (guid.empty()) return text;
  std::string out = text;
  const std::size_t length = guid.size();
  // With the GUID "ABC", bytes 0, 1, 2 and 3 are XORed with C, B, A and C: the modulo starts the
  // reversed GUID over for longer text.
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<char>(out[i] ^ guid[length - 1 - (i % length)]);
  return out;
}


bool config_has_sed_key(const dvapi::DravoConfig& config, const std::string& guid, std::uint32_t range) {
  return stored_value(config, guid, range) != nullptr;
}

std::optional<std::string> config_get_sed_key(const dvapi::DravoConfig& config, const std::string& guid,
                                              std::uint32_t range) {
  const std::string* stored = stored_value(config, guid, range);
  if (!stored) return std::nullopt;
  if (!is_sealed(*stored)) return xor_sed_key(guid, *stored);
  std::string key;
  if (!open_sed_key(guid, range, *stored, key)) {
    spdlog::error("Stored SED key of {} does not open; it reads as no key", guid);
    return std::nullopt;
  }
  return key;
}

int config_set_sed_key(dvapi::DravoConfig& config, const std::string& guid, std::uint32_t range,
                       const std::string& key) {
  std::string stored;
  // Sealing into a local first means that a failure leaves an older key in place and adds no empty
  // entry for the GUID.
  if (const int rc = seal_sed_key(guid, range, key, stored); rc < 0) return rc;
  (*(*config.mutable_sed_conf()->mutable_key_map())[guid].mutable_range_key())[range] = std::move(stored);
  return 0;
}

void config_remove_sed_key(dvapi::DravoConfig& config, const std::string& guid, std::uint32_t range) {
  if (!config.has_sed_conf()) return;
  auto& keys = *config.mutable_sed_conf()->mutable_key_map();
  const auto entry = keys.find(guid);
  if (entry == keys.end()) return;
  entry->second.mutable_range_key()->erase(range);
  if (entry->second.range_key().empty()) keys.erase(entry);
}

int reseal_earlier_sed_keys(dvapi::DravoConfig& config) {
  int result = 0;
  const auto keep_first = [&result](int rc) {
    if (rc < 0 && result == 0) result = rc;
  };
  if (config.has_sed_conf()) {
    for (auto& [guid, ranges] : *config.mutable_sed_conf()->mutable_key_map())
      for (auto& [range, stored] : *ranges.mutable_range_key()) {
        if (is_sealed(stored)) continue;
        std::string sealed;
        const int rc = seal_sed_key(guid, range, xor_sed_key(guid, stored), sealed);
        if (rc == 0) stored = std::move(sealed);
        keep_first(rc);
      }
  }
  // The order matters: the first key adopted for a GUID takes range 0, so where both maps carry
  // one, that of pd_map_v3 wins.
  for (const auto& [id, drive] : config.pd_map_v3()) keep_first(adopt_plain_key(config, drive.guid(), drive.sed_key()));
  for (const auto& [guid, drive] : config.pd_map()) keep_first(adopt_plain_key(config, guid, drive.sed_key()));
  return result;
}
