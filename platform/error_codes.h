// Result codes beyond the ones <cerrno> numbers alike everywhere. The server returns and logs
// them with the platform C runtime's numbers, which Linux's <cerrno> gives other values, so they
// are named here with the platform's.
#pragma once

namespace plat {

inline constexpr int kENOSYS = 40;       // a command or program that cannot start
inline constexpr int kEALREADY = 103;    // already done
inline constexpr int kENOTSUP = 129;     // not supported by this kind
inline constexpr int kEOPNOTSUPP = 130;  // operation not supported
inline constexpr int kEOVERFLOW = 132;   // larger than the record holds

}  // namespace plat
