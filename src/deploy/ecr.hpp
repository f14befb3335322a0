#pragma once
// Amazon ECR GetAuthorizationToken in the JSON 1.1 protocol, signed with Signature Version 4:
// one HTTPS POST to api.ecr.{region}.{the domain of the region's partition}.
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "deploy/sigv4.hpp"
#include "net/http_client.hpp"

namespace agent::deploy {

struct EcrAuthorizationRequest {
  std::string region;  // must be a host label (see is_host_label)
  std::string account_id;
  AwsCredentials credentials;
};

// Letters, digits and inner hyphens, 1 to 63 characters: safe to place inside a host name.
bool is_host_label(std::string_view text);

// The domain of the partition whose regions are named like `region` ("amazonaws.com.cn" for
// cn-north-1), as the platform's clients resolve it.
std::string_view partition_dns_suffix(std::string_view region);
std::string ecr_endpoint_host(std::string_view region);
// The signed request, dated `now`.
net::HttpRequest ecr_authorization_request(const EcrAuthorizationRequest& request,
                                           std::chrono::system_clock::time_point now);

// The authorizationToken of the reply's first authorization data, or the error text for the
// build log. A refusal shows the service's error type and message.
Result<std::string> interpret_authorization_reply(unsigned status, std::string_view body);
// Whether another attempt may succeed: no reply, a server error or throttling.
bool is_transient_failure(unsigned status, std::string_view body);

// Up to three attempts, each bounded; the failure text never holds the keys.
boost::asio::awaitable<Result<std::string>> get_authorization_token(EcrAuthorizationRequest request);

}  // namespace agent::deploy
