// GpuStream: a CUDA stream owned by one scope, synchronised and destroyed when
// the scope ends.
#pragma once

#include "platform/cuda_runtime.h"

class GpuStream {
 public:
  GpuStream() : create_result_(plat::cudaStreamCreate(&stream_)) {}
  ~GpuStream() {
    if (create_result_ != plat::cudaSuccess) return;
    plat::cudaStreamSynchronize(stream_);
    plat::cudaStreamDestroy(stream_);
  }
  GpuStream(const GpuStream&) = delete;
  GpuStream& operator=(const GpuStream&) = delete;

  plat::cudaError_t create_result() const { return create_result_; }
  plat::cudaStream_t get() const { return stream_; }

 private:
  plat::cudaStream_t stream_ = nullptr;
  const plat::cudaError_t create_result_;
};
