// The self-encrypting-drive key store: keys by drive GUID and locking range in
// DravoConfig.sed_conf, each kept sealed so that a configuration file or a
// drive's metadata copy never holds a key in the clear.
//
// Stored form: "kek1:" + base64 of a CryptProtectData blob of the key, sealed
// with the entropy "<GUID>/<range>", so a value copied to another drive or
// range does not open. Any other value is the earlier form (the key XOR the
// GUID text read backwards); it is read, and reseal_earlier_sed_keys turns it
// into the sealed form.
//
//   if (config_set_sed_key(config, guid, 0, key) < 0) return -EIO;
//   std::optional<std::string> key = config_get_sed_key(config, guid, 0);
//
// No locking: callers hold the service lock or run before the service takes
// requests. The store changes the record in memory only; the caller saves it.
// No log line carries a key, a sealed blob or anything derived from them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "dravoapi_private.pb.h"

bool config_has_sed_key(const dvapi::DravoConfig& config, const std::string& guid, std::uint32_t range);

// The plain key, "" when an empty one is stored; none when there is none or the
// stored value does not open (logged once, naming the GUID; the stored value stays).
std::optional<std::string> config_get_sed_key(const dvapi::DravoConfig& config, const std::string& guid,
                                              std::uint32_t range);

// Seals and stores the key, replacing an older one. 0, or a negative result
// after logging, and then nothing is stored.
int config_set_sed_key(dvapi::DravoConfig& config, const std::string& guid, std::uint32_t range,
                       const std::string& key);

// Erases the range's key, and the GUID's entry when no range is left.
void config_remove_sed_key(dvapi::DravoConfig& config, const std::string& guid, std::uint32_t range);

// Brings a loaded record's keys into the sealed form: every earlier-form value
// is resealed, and a drive entry's plain sed_key whose GUID has no range-0 key
// is stored as that key. 0, or the first failing seal's result (every other
// key is still converted; a value that failed is kept in the earlier form).
int reseal_earlier_sed_keys(dvapi::DravoConfig& config);

// The earlier stored form: byte i XOR guid[L - 1 - (i mod L)]. Its own
// inverse; with an empty GUID the text stays as it is.
std::string xor_sed_key(const std::string& guid, const std::string& text);
