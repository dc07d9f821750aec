// Zeroes memory that held a secret (key text, challenge, HMAC pads) in a way
// the compiler may not drop as a dead store.
#pragma once

#include <cstddef>

inline void secure_wipe(void* memory, std::size_t length) {
  volatile unsigned char* p = static_cast<volatile unsigned char*>(memory);
  while (length--) *p++ = 0;
}
