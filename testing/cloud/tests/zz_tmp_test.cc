#include <gtest/gtest.h>
#include "ovapi/client.h"
#include "ovapi/proto/register.h"
#include "runtime/grpc/status.h"
#include "testing/cloud/server.h"
TEST(Tmp, BadKey) {
  ovproto::RegisterAll();
  testing::cloud::StandInCloud cloud(testing::cloud::Scenario{});
  ASSERT_EQ(cloud.Start(testing::cloud::TrustedTestCert()), nullptr);
  // The length argument 3 keeps the embedded NUL, so that key really is "a", NUL, "b".
  for (std::string key : {std::string("a\nb"), std::string("\xff\xfe"), std::string("a\0b", 3)}) {
    auto [c, err] = ovapi::NewClient(ovrt::Context(), {ovapi::WithAPIKey(key), ovapi::WithCloudAddr(cloud.Address())});
    auto [l, e2] = c->ListTamriks(ovrt::Context());
    printf("err=%s\n", ovrt::Text(e2).c_str());
  }
}
