/*
 * Tests how an external image source becomes the registry credentials handed to the container
 * engine. external_image_credentials picks the username, password and server for each provider,
 * returns an empty optional for an anonymous pull, or fails with a text that names the missing
 * field. For Amazon ECR the pieces are tested one by one: the region check, the endpoint host for
 * each partition, the signed GetAuthorizationToken request, the reading of the reply, and the
 * decoding of the returned token into a username and password. Coroutines are run to completion
 * with run_coroutine.
 */
#include <gtest/gtest.h>

#include "deploy/ecr.hpp"
#include "deploy/image_credentials.hpp"
#include "support/run_coroutine.hpp"
#include "text/base64.hpp"

using namespace agent::deploy;
using agent::engine::RegistryCredentials;

namespace {

// Every source shares one registry host, repository and tag, so only the provider and the
// credentials vary.
ExternalContainerImageSource source(std::string provider, std::optional<ExternalContainerImageCredentials> credentials) {
  return ExternalContainerImageSource{std::move(provider), "registry.example:5000", "team/app", "1",
                                      "registry.example:5000/team/app:1", std::move(credentials)};
}

agent::Result<std::optional<RegistryCredentials>> resolve(ExternalContainerImageSource given) {
  return test_support::run_coroutine(external_image_credentials(std::move(given)));
}

std::string failure(ExternalContainerImageSource given) {
  auto outcome = resolve(std::move(given));
  // "(no failure)" makes an unexpected success show up as a mismatched text.
  return outcome ? "(no failure)" : outcome.error().message;
}

// Complete ECR keys, which each failure case then spoils in a single field.
ExternalContainerImageCredentials ecr_keys() {
  ExternalContainerImageCredentials keys;
  keys.aws_account_id = "123456789012";
  keys.region = "us-east-1";
  keys.aws_access_key_id = "AKIDEXAMPLE";
  keys.aws_secret_access_key = "secret";
  return keys;
}

}  // namespace

TEST(RegistryCredentials, EachProviderFillsUserPasswordAndServer) {
  ExternalContainerImageCredentials given;
  given.username = "user";
  given.access_token = "token";
  given.client_id = "client";
  given.client_secret = "client-secret";
  struct Case {
    std::string provider;
    std::string username, password, server;
  };
  // Azure uses the client ID and secret with the registry host. Docker Hub uses the user and token
  // with the fixed index server, and custom uses the user and token with the registry host.
  const Case cases[] = {
      {"azure-container-registry", "client", "client-secret", "registry.example:5000"},
      {"docker-hub", "user", "token", "https://index.docker.io/v1/"},
      {"custom", "user", "token", "registry.example:5000"},
  };
  for (const Case& c : cases) {
    const auto credentials = resolve(source(c.provider, given));
    ASSERT_TRUE(credentials && *credentials) << c.provider;
    const RegistryCredentials& got = **credentials;
    EXPECT_EQ(got.username, c.username) << c.provider;
    EXPECT_EQ(got.password, c.password) << c.provider;
    EXPECT_EQ(got.serveraddress, c.server) << c.provider;
    // None of the other fields are filled, even though a token was given.
    EXPECT_FALSE(got.auth || got.email || got.identitytoken || got.registrytoken) << c.provider;
  }
}

TEST(RegistryCredentials, DockerCompatibleWithoutCredentialsPullsAnonymously) {
  for (const char* provider : {"docker-hub", "custom"}) {
    // Without credentials, docker-hub and custom succeed with an empty optional, so the image is
    // pulled without a login.
    const auto credentials = resolve(source(provider, std::nullopt));
    ASSERT_TRUE(credentials) << provider;
    EXPECT_FALSE(*credentials) << provider;
  }
}

TEST(RegistryCredentials, FailureTexts) {
  ExternalContainerImageCredentials only_user;
  only_user.username = "user";
  ExternalContainerImageCredentials empty_account = ecr_keys();
  empty_account.aws_account_id = "";
  ExternalContainerImageCredentials no_secret = ecr_keys();
  no_secret.aws_secret_access_key.reset();
  ExternalContainerImageCredentials bad_region = ecr_keys();
  // A region with a dot and a slash fails the host-label rule tested further down.
  bad_region.region = "evil.example/x";
  ExternalContainerImageCredentials azure_without_secret;
  azure_without_secret.client_id = "client";
  azure_without_secret.username = "user";
  struct Case {
    ExternalContainerImageSource given;
    std::string text;
  };
  // Provider names must match exactly, so "Amazon-ECR" is unsupported while "amazon-ecr" is
  // handled. Each of the other cases names one missing or invalid field.
  const Case cases[] = {
      {source("Amazon-ECR", ecr_keys()), "Unsupported external container image provider 'Amazon-ECR'."},
      {source("custom", only_user), "imageSource.credentials.accessToken is required."},
      {source("docker-hub", ExternalContainerImageCredentials{}), "imageSource.credentials.username is required."},
      {source("azure-container-registry", std::nullopt),
       "imageSource.credentials is required for Azure Container Registry."},
      {source("azure-container-registry", azure_without_secret), "imageSource.credentials.clientSecret is required."},
      {source("amazon-ecr", std::nullopt), "imageSource.credentials is required for Amazon ECR."},
      {source("amazon-ecr", empty_account), "imageSource.credentials.awsAccountId is required."},
      {source("amazon-ecr", no_secret), "imageSource.credentials.awsSecretAccessKey is required."},
      {source("amazon-ecr", bad_region), "imageSource.credentials.region is not a valid AWS region name."},
  };
  for (const Case& c : cases) EXPECT_EQ(failure(c.given), c.text);
}

TEST(RegistryCredentials, EcrTokenDecoding) {
  using agent::text::base64_encode;
  // The token splits at the first colon only, so the password keeps its later colons.
  const auto good = decode_authorization_token(base64_encode("AWS:pass:with:colons"));
  ASSERT_TRUE(good);
  EXPECT_EQ(good->username, "AWS");
  EXPECT_EQ(good->password, "pass:with:colons");
  // "AWS:pw" is 6 bytes, which base64 turns into 8 characters. Cutting that to 7 leaves an
  // incomplete group, which must fail like text that is not base64 at all.
  const std::pair<std::string, std::string> failures[] = {
      {"not base64!", "Amazon ECR returned an invalid authorization token."},
      {base64_encode("AWS:pw").substr(0, 7), "Amazon ECR returned an invalid authorization token."},
      {base64_encode("AWS:\xff"), "Amazon ECR authorization token was not valid UTF-8."},
      {base64_encode("no-colon"), "Amazon ECR authorization token was not in username:password format."},
      {base64_encode("AWS:"), "Amazon ECR authorization token included an empty username or password."},
      {base64_encode(":pw"), "Amazon ECR authorization token included an empty username or password."},
  };
  for (const auto& [token, text] : failures) EXPECT_EQ(decode_authorization_token(token).error().message, text) << token;
}

TEST(Ecr, RegionMustBeAHostLabel) {
  // A region must be one host label of letters, digits and inner hyphens. Empty, edge hyphens,
  // dots, slashes, spaces, underscores and a trailing newline are refused.
  for (const char* region : {"us-east-1", "eu-central-2", "a", "X1"}) EXPECT_TRUE(is_host_label(region)) << region;
  for (const char* region : {"", "-us", "us-", "us.east", "us/east", "us east", "us_east", "us-east-1\n"}) {
    EXPECT_FALSE(is_host_label(region)) << region;
  }
  // A label of 64 characters is refused as too long.
  EXPECT_FALSE(is_host_label(std::string(64, 'a')));
}

// The endpoint of each partition, as the platform's own clients build it from the region name.
TEST(Ecr, EndpointLiesInTheRegionsPartition) {
  const std::pair<const char*, const char*> cases[] = {
      {"us-east-1", "api.ecr.us-east-1.amazonaws.com"},
      {"eu-central-2", "api.ecr.eu-central-2.amazonaws.com"},
      {"cn-north-1", "api.ecr.cn-north-1.amazonaws.com.cn"},
      {"cn-northwest-1", "api.ecr.cn-northwest-1.amazonaws.com.cn"},
      {"us-gov-west-1", "api.ecr.us-gov-west-1.amazonaws.com"},
      {"us-iso-east-1", "api.ecr.us-iso-east-1.c2s.ic.gov"},
      {"us-isob-east-1", "api.ecr.us-isob-east-1.sc2s.sgov.gov"},
      {"us-isof-south-1", "api.ecr.us-isof-south-1.csp.hci.ic.gov"},
      {"eu-isoe-west-1", "api.ecr.eu-isoe-west-1.cloud.adc-e.uk"},
      {"eusc-de-east-1", "api.ecr.eusc-de-east-1.amazonaws.eu"},
      // Not shaped like a region of another partition: the commercial one, as the clients fall back to.
      {"cn-north", "api.ecr.cn-north.amazonaws.com"},
      {"cn-north-x", "api.ecr.cn-north-x.amazonaws.com"},
      {"cnx-north-1", "api.ecr.cnx-north-1.amazonaws.com"},
      {"us-iso-east-1-b", "api.ecr.us-iso-east-1-b.amazonaws.com"},
      {"mars-central-1", "api.ecr.mars-central-1.amazonaws.com"},
  };
  for (const auto& [region, host] : cases) EXPECT_EQ(ecr_endpoint_host(region), host) << region;
  // The request URL is the partition's endpoint host with https and a root path.
  const EcrAuthorizationRequest china{"cn-north-1", "123456789012", {"AKIDEXAMPLE", "secret"}};
  EXPECT_EQ(ecr_authorization_request(china, std::chrono::system_clock::now()).url,
            "https://api.ecr.cn-north-1.amazonaws.com.cn/");
}

TEST(Ecr, RequestIsAJson11PostSignedForEcr) {
  using namespace std::chrono;
  const EcrAuthorizationRequest given{"eu-west-1", "123456789012", {"AKIDEXAMPLE", "secret"}};
  // A fixed time makes the signature inputs predictable: 2026-01-02 03:04:05 gives X-Amz-Date
  // 20260102T030405Z and the scope date 20260102.
  const auto request = ecr_authorization_request(given, sys_days{2026y / January / 2} + 3h + 4min + 5s);
  EXPECT_EQ(request.url, "https://api.ecr.eu-west-1.amazonaws.com/");
  EXPECT_EQ(request.body, R"({"registryIds":["123456789012"]})");
  const agent::net::Headers expected_start{
      {"Content-Type", "application/x-amz-json-1.1"},
      {"X-Amz-Date", "20260102T030405Z"},
      {"X-Amz-Target", "AmazonEC2ContainerRegistry_V20150921.GetAuthorizationToken"}};
  // There are exactly four headers: the three fixed ones in this order, then Authorization. Host
  // is signed but not listed among them.
  ASSERT_EQ(request.headers.size(), 4u);
  EXPECT_EQ(agent::net::Headers(request.headers.begin(), request.headers.begin() + 3), expected_start);
  EXPECT_EQ(request.headers[3].first, "Authorization");
  EXPECT_TRUE(request.headers[3].second.starts_with(
      "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20260102/eu-west-1/ecr/aws4_request, "
      "SignedHeaders=content-type;host;x-amz-date;x-amz-target, Signature="))
      << request.headers[3].second;
  // The secret key only feeds the signature and must not appear in the header text.
  EXPECT_EQ(request.headers[3].second.find("secret"), std::string::npos);
}

TEST(Ecr, ReplyInterpretation) {
  const std::pair<std::string, std::string> failures[] = {
      {R"({"authorizationData":[]})", "Amazon ECR did not return authorization data."},
      {R"({})", "Amazon ECR did not return authorization data."},
      {R"({"authorizationData":[{"proxyEndpoint":"https://x"}]})", "Amazon ECR authorization data did not include a token."},
      {"<html>", "Could not authenticate with Amazon ECR: the service's answer is not a JSON object"},
  };
  // With status 200, missing or empty authorizationData, an entry without a token, and a body that
  // is not JSON each fail with their own text.
  for (const auto& [body, text] : failures) EXPECT_EQ(interpret_authorization_reply(200, body).error().message, text);
  // The token comes from the first entry, and later entries are ignored.
  EXPECT_EQ(*interpret_authorization_reply(200, R"({"authorizationData":[{"authorizationToken":"QVdTOnB3"},{}]})"),
            "QVdTOnB3");
  // The part of an error reply's __type after '#' is joined with its message.
  EXPECT_EQ(interpret_authorization_reply(
                400, R"({"__type":"com.amazon.coral.service#UnrecognizedClientException","message":"The security token included in the request is invalid."})")
                .error()
                .message,
            "Could not authenticate with Amazon ECR: UnrecognizedClientException: The security token included in the "
            "request is invalid.");
  EXPECT_EQ(interpret_authorization_reply(503, "").error().message,
            "Could not authenticate with Amazon ECR: the service answered with status 503");
  // Status 503 is transient, and so is a 400 carrying ThrottlingException. Other 400 types and a
  // bare 403 are not.
  EXPECT_TRUE(is_transient_failure(503, ""));
  EXPECT_TRUE(is_transient_failure(400, R"({"__type":"ThrottlingException"})"));
  EXPECT_FALSE(is_transient_failure(400, R"({"__type":"InvalidSignatureException"})"));
  EXPECT_FALSE(is_transient_failure(403, ""));
}
