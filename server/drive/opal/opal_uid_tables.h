// The TCG-published UIDs the Opal commands take their invoking objects and
// methods from, by key. Built once, read-only afterwards: any thread.
//
//   COpalDataAtom sp(OpalUidTable().at(kOpalUidLockingSp));
#pragma once

#include <array>
#include <cstdint>
#include <map>

using OpalUid = std::array<std::uint8_t, 8>;

// Keys of OpalUidTable (0 to 34) the unlock uses.
inline constexpr int kOpalUidSmuid = 0;
inline constexpr int kOpalUidLockingSp = 3;
inline constexpr int kOpalUidAdmin1 = 7;
inline constexpr int kOpalUidLockingGlobalRange = 13;

// Keys of OpalMethodTable (0 to 15) the unlock uses.
inline constexpr int kOpalMethodStartSession = 1;
inline constexpr int kOpalMethodSet = 12;

const std::map<int, OpalUid>& OpalUidTable();
const std::map<int, OpalUid>& OpalMethodTable();
