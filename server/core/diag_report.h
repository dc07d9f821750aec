// The diagnostic report after a GPU error: the kernels' command and parity job
// pools, gzip-compressed and scrambled, into the log folder.
//
//   write_diag_report(page);   // the worker, after each pass, outside the service lock
#pragma once

struct IPCPage;

// Once the kernels reported an error and are not halted yet: the report, then
// the halt, whether or not the report could be written; the kernels stay
// parked and the service refuses to stop. Otherwise nothing.
void write_diag_report(IPCPage& page);
