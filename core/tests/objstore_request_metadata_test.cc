#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kestrum/objstore/client.h"
#include "kestrum/objstore/errors.h"
#include "kestrum/objstore/request.h"

namespace kestrum::objstore {
namespace {

TEST(AddMetadataHeaders, SystemHeadersAndTheFirstOfTwoNamesWin) {
  StoreRequest request;
  request.with_header("Content-Type", "application/octet-stream");
  const HeaderList metadata{{"content-type", "text/plain"}, {"Color", "red"}, {"COLOR", "blue"}, {"Size", "9"}};
  add_metadata_headers(request, StoreKind::AmazonS3, metadata);
  const HeaderList expected{
      {"Content-Type", "application/octet-stream"}, {"x-amz-meta-color", "red"}, {"x-amz-meta-size", "9"}};
  EXPECT_EQ(request.headers, expected);
}

TEST(UploadMetadataWithClient, TheHandlesPairsComeFirstAndWinTheirNames) {
  struct Case {
    const char* name;
    StoreKind kind;
    HeaderList handle, client, expected;
  };
  const Case cases[] = {
      {"no client metadata", StoreKind::AmazonS3, {{"Owner", "ada"}}, {}, {{"Owner", "ada"}}},
      {"client metadata alone", StoreKind::AzureBlobStorage, {}, {{"team", "x"}}, {{"team", "x"}}},
      {"a name in another case and spacing is the same header", StoreKind::GoogleCloudStorage,
       {{"Owner", "ada"}}, {{" OWNER ", "client"}, {"team", "x"}}, {{"Owner", "ada"}, {"team", "x"}}},
      {"a standard header given by the handle", StoreKind::AmazonS3, {{"Content-Type", "text/plain"}},
       {{"content-type", "text/csv"}, {"cache-control", "no-cache"}},
       {{"Content-Type", "text/plain"}, {"cache-control", "no-cache"}}},
      // the client's own repeats are left to the store's rules
      {"the client's repeats stay", StoreKind::AmazonS3, {}, {{"a", "1"}, {"A", "2"}}, {{"a", "1"}, {"A", "2"}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(upload_metadata_with_client(c.kind, c.handle, c.client), c.expected) << c.name;
  }
}

TEST(RequestCounters, CountEveryRequestAndItsMethod) {
  RequestCounters counters;
  for (std::string_view method : {"GET", "GET", "HEAD", "PUT", "POST", "DELETE", "PATCH", "get"}) counters.count(method);
  using C = RequestCounters;
  EXPECT_EQ(counters.get(C::All), 8u);
  EXPECT_EQ(counters.get(C::Get), 2u);  // methods are compared exactly
  EXPECT_EQ(counters.get(C::Head), 1u);
  EXPECT_EQ(counters.get(C::Put), 1u);
  EXPECT_EQ(counters.get(C::Post), 1u);
  EXPECT_EQ(counters.get(C::Delete), 1u);
}

}  // namespace
}  // namespace kestrum::objstore
