// Descriptors 0, 1 and 2 that the program was started without. The first files it opens
// (the log, a socket to the server) would take their numbers, and the page or the result
// line would be written into them; so each closed one is opened on /dev/null first.
//
//   int main() { dvoutput::FillClosedStandardDescriptors(); dvlog::New(); ... }
#pragma once

namespace dravoctl::dvoutput {

// Opens each closed standard descriptor on /dev/null, read only: reading standard input
// meets its end, and a write to standard output or error fails with EBADF as it would on
// the closed descriptor, so a page that reached no one is the failed write it is.
void FillClosedStandardDescriptors();

}  // namespace dravoctl::dvoutput
