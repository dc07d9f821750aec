// The processor's identification (CPUID).
//
//   int regs[4];
//   plat::__cpuid(regs, 0x80000002);  // first 16 bytes of the brand string
#pragma once

namespace plat {

// EAX, EBX, ECX, EDX of the leaf into regs[0..3]. The machine answers the
// extended leaves 0x80000000 (highest leaf) and 0x80000002 to 0x80000004 (the
// 48-byte brand string); other leaves give zeros.
void __cpuid(int regs[4], int leaf);

}  // namespace plat
