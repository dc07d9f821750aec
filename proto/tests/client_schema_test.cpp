// The client's schema library: the public and private files with their services, linked whole,
// and nothing of the asynchronous pair.
#include <gtest/gtest.h>

#include <google/protobuf/descriptor.h>

#include "dravoapi_private_service.grpc.pb.h"
#include "dravoapi_public_service.grpc.pb.h"

namespace {

TEST(ClientSchema, CarriesTheFourSharedFilesAndNotTheAsynchronousPair) {
  const auto* pool = google::protobuf::DescriptorPool::generated_pool();
  for (const auto* name : {"dravoapi_public.proto", "dravoapi_private.proto",
                           "dravoapi_public_service.proto", "dravoapi_private_service.proto"})
    EXPECT_NE(pool->FindFileByName(name), nullptr) << name;
  for (const auto* name : {"dravoapi_async.proto", "dravoapi_async_service.proto"})
    EXPECT_EQ(pool->FindFileByName(name), nullptr) << name;
  EXPECT_NE(pool->FindMethodByName("dvapi.DravoAPIPrivate.ExtendedVirtualDriveCreate"), nullptr);
}

}  // namespace
