// Base64 text (RFC 4648 alphabet, with "=" padding) of binary data, so that
// sealed blobs can be kept in protobuf string fields and text files.
#pragma once

#include <optional>
#include <string>
#include <string_view>

std::string base64_encode(std::string_view bytes);

// The bytes of a padded base64 text; none for any other text.
std::optional<std::string> base64_decode(std::string_view text);
