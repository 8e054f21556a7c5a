/*
 * Checks how store URIs are taken apart into bucket, key, host, endpoint, account and region. A
 * helper parses a text and joins the result with bars, so each table row shows all the parts at
 * once. The remaining tests cover the pieces such parsing rests on: recognizing Google host
 * prefixes and taking host and port out of an authority.
 */
#include <gtest/gtest.h>

#include <string>

#include "kestrum/uri/authority.h"
#include "kestrum/uri/endpoint.h"
#include "kestrum/uri/uri.h"

namespace kestrum::uri {
namespace {

// bucket|key|hostname|endpoint|account|region|virtual, "-" for nothing.
std::string shown(std::string_view text) {
  auto uri = Uri::from_str(text);
  if (!uri) return uri.error().message();
  auto e = parse_store_endpoint(*uri);
  // A valid URI that names no store gives none, which stays distinct from the message of a text
  // that is not a URI.
  if (!e) return "none";
  // Absent parts show as a dash, so they can't be confused with parts that are present but empty.
  auto opt = [](std::optional<std::string_view> v) { return v ? std::string(*v) : std::string("-"); };
  return opt(e->bucket) + "|" + std::string(e->key) + "|" + opt(e->hostname) + "|" + opt(e->store_endpoint) + "|" +
         opt(e->account) + "|" + opt(e->region) + "|" + (e->virtual_hosted ? "v" : "p");
}

TEST(StoreEndpoint, ReadsEveryWriting) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"s3://bucket/a/b", "bucket|a/b|-|-|-|-|p"},
      {"s3:///bucket/k", "bucket|k|-|-|-|-|p"},
      {"s3://my.bucket.s3.us-east-1.amazonaws.com/k",
       "my.bucket|k|my.bucket.s3.us-east-1.amazonaws.com|s3.us-east-1.amazonaws.com|-|us-east-1|v"},
      {"s3://s3.us-east-1.amazonaws.com/bucket/k/x",
       "bucket|k/x|s3.us-east-1.amazonaws.com|s3.us-east-1.amazonaws.com|-|us-east-1|p"},
      {"s3a://b.s3.amazonaws.com/k", "b|k|b.s3.amazonaws.com|s3.amazonaws.com|-|-|v"},
      {"s3://b.s3-fips.dualstack.us-gov-west-1.amazonaws.com/k",
       "b|k|b.s3-fips.dualstack.us-gov-west-1.amazonaws.com|s3-fips.dualstack.us-gov-west-1.amazonaws.com|-|us-gov-west-1|v"},
      {"s3://b.s3-accelerate.amazonaws.com/k", "b|k|b.s3-accelerate.amazonaws.com|s3-accelerate.amazonaws.com|-|-|v"},
      {"s3://b.s3.cn-north-1.amazonaws.com.cn/k",
       "b|k|b.s3.cn-north-1.amazonaws.com.cn|s3.cn-north-1.amazonaws.com.cn|-|cn-north-1|v"},
      // A region holding a dot is no form; the walk goes on to the next label.
      {"s3://s3.a.b.amazonaws.com/bkt/k", "bkt|k|s3.a.b.amazonaws.com|s3.a.b.amazonaws.com|-|-|p"},
      {"s3://localhost:9000/bucket/k", "bucket|k|localhost|localhost:9000|-|-|p"},
      {"s3://10.0.0.1/bucket/k", "bucket|k|10.0.0.1|10.0.0.1|-|-|p"},
      {"s3://[::1]:9000/bucket/k", "bucket|k|::1|[::1]:9000|-|-|p"},
      {"s3://minio.example.com/bucket/k", "bucket|k|minio.example.com|minio.example.com|-|-|p"},
      {"gs://storage.googleapis.com/bkt/o", "bkt|o|storage.googleapis.com|storage.googleapis.com|-|-|p"},
      {"gs://bkt.storage.googleapis.com/o", "bkt|o|bkt.storage.googleapis.com|storage.googleapis.com|-|-|v"},
      {"gcs://storage.us-east1.rep.googleapis.com/bkt/o",
       "bkt|o|storage.us-east1.rep.googleapis.com|storage.us-east1.rep.googleapis.com|-|us-east1|p"},
      {"abfs://box@acct.dfs.core.windows.net/dir/f", "box|dir/f|acct.dfs.core.windows.net|acct.dfs.core.windows.net|acct|-|p"},
      {"abfs://acct.dfs.core.windows.net/box/dir/f", "box|dir/f|acct.dfs.core.windows.net|acct.dfs.core.windows.net|acct|-|p"},
      {"az://box:x@acct.blob.core.chinacloudapi.cn/f", "box|f|acct.blob.core.chinacloudapi.cn|acct.blob.core.chinacloudapi.cn|acct|-|p"},
      {"az://127.0.0.1:10000/acct/box/f", "box|f|127.0.0.1|127.0.0.1:10000|acct|-|p"},
      {"az://box@127.0.0.1:10000/f", "box|f|127.0.0.1|127.0.0.1:10000|-|-|p"},
      {"wasbs://container/f", "container|f|-|-|-|-|p"},
      {"https://h/x", "none"},
      {"s3://", "none"},
  };
  for (auto [text, expected] : cases) EXPECT_EQ(shown(text), expected) << text;
}

TEST(StoreEndpoint, GoogleHostPrefixes) {
  // Matching ignores case, and the regional form takes one label between storage and rep.
  for (std::string_view p : {"WWW", "Storage", "STORAGE.MTLS", "storage.us-east1.rep"}) EXPECT_TRUE(is_gcs_endpoint_label(p)) << p;
  // The regional form fails with an empty middle label, with two of them, or with none.
  for (std::string_view p : {"storage2", "ww", "storage..rep", "storage.a.b.rep", "storage.rep"}) {
    EXPECT_FALSE(is_gcs_endpoint_label(p)) << p;
  }
  EXPECT_EQ(gcs_regional_location("storage.us-east1.rep"), "us-east1");
  // The location is returned in the case it was written in, although the match itself ignores
  // case.
  EXPECT_EQ(gcs_regional_location("Storage.EU.REP"), "EU");
  EXPECT_EQ(gcs_regional_location("storage.rep"), std::nullopt);
}

TEST(StoreEndpoint, AuthorityParts) {
  EXPECT_EQ(authority_host("u:p@h:80"), "h");
  EXPECT_EQ(authority_host("[::1]:443"), "::1");
  // Without a closing bracket the host runs to the end of the text.
  EXPECT_EQ(authority_host("[::1"), "::1");
  EXPECT_EQ(authority_host("h"), "h");
  EXPECT_EQ(authority_port("u:p@h:80"), 80);
  EXPECT_EQ(authority_port("[::1]:443"), 443);
  // A plus sign before the digits is accepted.
  EXPECT_EQ(authority_port("h:+8"), 8);
  EXPECT_EQ(authority_port("h"), std::nullopt);
  // 65536 is one more than the largest port, 65535, and gives nullopt instead of wrapping to 0.
  EXPECT_EQ(authority_port("h:65536"), std::nullopt);
  // Colons inside the brackets belong to the address and don't start a port.
  EXPECT_EQ(authority_port("[::1]"), std::nullopt);
}

}  // namespace
}  // namespace kestrum::uri
