/*
 * Gets an Amazon ECR authorization token over HTTPS, with up to three attempts.
 * ecr_authorization_request builds a JSON body naming the account and picks the endpoint host from
 * the region's partition. It then signs the headers and body with Signature Version 4 and turns
 * them into an HTTP request. interpret_authorization_reply reads the token or an error text from
 * the answer, and is_transient_failure decides whether to try again. get_authorization_token ties
 * these together: it signs a fresh request for each attempt and scrubs the access keys from any
 * failure text.
 */
#include "deploy/ecr.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <utility>

#include "json/strict.hpp"
#include "sync/timers.hpp"
#include "text/utf8.hpp"

namespace agent::deploy {
namespace {

namespace bj = boost::json;
namespace http = boost::beast::http;

constexpr std::string_view TARGET = "AmazonEC2ContainerRegistry_V20150921.GetAuthorizationToken";
constexpr std::string_view CONTENT_TYPE = "application/x-amz-json-1.1";
// Each attempt has its own 30-second bound. With pauses of 500 ms and 1000 ms, three attempts take
// at most about 91.5 seconds.
constexpr auto ATTEMPT_TIMEOUT = std::chrono::seconds(30);
constexpr int ATTEMPTS = 3;
constexpr auto RETRY_PAUSE = std::chrono::milliseconds(500);

Error could_not_authenticate(std::string_view why) {
  return Error{fmt::format("Could not authenticate with Amazon ECR: {}", why)};
}

// The service's error type without its namespace ("...#Name") or trailing details (":...").
std::string error_type(const bj::object& object) {
  // Example: "ns#Name:extra" becomes "Name", cut after the last '#' and then before the first ':'.
  // A missing or non-string __type gives an empty string.
  const bj::value* type = object.if_contains("__type");
  if (type == nullptr || !type->is_string()) return {};
  std::string_view text = type->get_string();
  if (const auto hash = text.rfind('#'); hash != std::string_view::npos) text.remove_prefix(hash + 1);
  if (const auto colon = text.find(':'); colon != std::string_view::npos) text = text.substr(0, colon);
  return std::string(text);
}

std::string error_message(const bj::object& object) {
  // Both spellings are tried, lower case first, and the first string value found wins.
  for (const char* key : {"message", "Message"}) {
    if (const bj::value* message = object.if_contains(key); message != nullptr && message->is_string()) {
      return std::string(message->get_string());
    }
  }
  return {};
}

std::string describe_refusal(unsigned status, std::string_view body) {
  // Falls back to the bare status when the body is not a JSON object, or when it holds neither a
  // type nor a message.
  auto parsed = json::parse_strict(body);
  const bj::object* object = parsed ? parsed->if_object() : nullptr;
  if (object == nullptr) return fmt::format("the service answered with status {}", status);
  const std::string type = error_type(*object);
  const std::string message = error_message(*object);
  if (type.empty() && message.empty()) return fmt::format("the service answered with status {}", status);
  if (type.empty()) return message;
  if (message.empty()) return type;
  return fmt::format("{}: {}", type, message);
}

// The keys never travel into a log line, whatever a peer echoes.
std::string without_keys(std::string text, const AwsCredentials& credentials) {
  // Empty keys are skipped, because an empty search would match at every position. Each occurrence
  // of a key becomes ***.
  for (const std::string& key : {credentials.secret_access_key, credentials.access_key_id}) {
    if (key.empty()) continue;
    for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at)) text.replace(at, key.size(), "***");
  }
  return text;
}

// Whether the region is "{prefix}-{name}-{number}", the shape of a partition's region names.
bool is_region_of(std::string_view region, std::string_view prefix) {
  // Example with prefix "cn": "cn-north-1" leaves name "north" and number "1" and matches, while
  // "cn-north" has no second dash and fails. "us-isob-east-1" fails prefix "us-iso" because 'b'
  // follows it and not '-'.
  if (!region.starts_with(prefix) || region.size() <= prefix.size() || region[prefix.size()] != '-') return false;
  region.remove_prefix(prefix.size() + 1);
  const auto dash = region.find('-');
  if (dash == 0 || dash == std::string_view::npos) return false;
  const std::string_view name = region.substr(0, dash), number = region.substr(dash + 1);
  const auto is_word = [](unsigned char c) { return std::isalnum(c) || c == '_'; };
  return std::all_of(name.begin(), name.end(), is_word) && !number.empty() &&
         std::all_of(number.begin(), number.end(), [](unsigned char c) { return std::isdigit(c); });
}

}  // namespace

std::string_view partition_dns_suffix(std::string_view region) {
  // The partitions with a domain of their own (the US government's shares the commercial one);
  // any other region, known or not, is in the commercial partition.
  static constexpr std::pair<std::string_view, std::string_view> PARTITIONS[] = {
      {"cn", "amazonaws.com.cn"},         {"us-iso", "c2s.ic.gov"},     {"us-isob", "sc2s.sgov.gov"},
      {"us-isof", "csp.hci.ic.gov"},      {"eu-isoe", "cloud.adc-e.uk"}, {"eusc-de", "amazonaws.eu"},
  };
  // The exact shape check means "us-iso" never claims a "us-isob" region, so the order of the
  // table does not change the result.
  for (const auto& [prefix, suffix] : PARTITIONS) {
    if (is_region_of(region, prefix)) return suffix;
  }
  return "amazonaws.com";
}

bool is_host_label(std::string_view text) {
  // Example: "us-east-1" passes, while "us_east", "-a" and any text of 64 characters fail.
  if (text.empty() || text.size() > 63 || text.front() == '-' || text.back() == '-') return false;
  for (unsigned char c : text) {
    if (!std::isalnum(c) && c != '-') return false;
  }
  return true;
}

std::string ecr_endpoint_host(std::string_view region) {
  // Example: "cn-north-1" gives "api.ecr.cn-north-1.amazonaws.com.cn". The region is inserted as
  // is, so it must already pass is_host_label.
  return fmt::format("api.ecr.{}.{}", region, partition_dns_suffix(region));
}

net::HttpRequest ecr_authorization_request(const EcrAuthorizationRequest& request,
                                           std::chrono::system_clock::time_point now) {
  bj::object body;
  // Asks for the token of one registry, the given account.
  body["registryIds"] = bj::array{bj::value(request.account_id)};
  const std::string host = ecr_endpoint_host(request.region);
  // The signed headers include Host and X-Amz-Date, so the signature covers the endpoint and the
  // time. The query string is empty.
  SignableRequest signable{"POST", "/", "",
                           {{"Content-Type", std::string(CONTENT_TYPE)},
                            {"Host", host},
                            {"X-Amz-Date", amz_date(now)},
                            {"X-Amz-Target", std::string(TARGET)}},
                           json::to_text(body)};
  // The scope's date comes from the same now as the X-Amz-Date header, so the two agree.
  const SigningScope scope{amz_date(now), request.region, "ecr"};
  net::HttpRequest out;
  out.method = http::verb::post;
  out.url = fmt::format("https://{}/", host);
  for (const auto& [name, value] : signable.headers) {
    if (name != "Host") out.headers.emplace_back(name, value);  // the client writes Host itself
  }
  // The signature covers Host, so the host the client writes from the URL must be this same host.
  out.headers.emplace_back("Authorization", authorization_header(signable, request.credentials, scope));
  out.body = std::move(signable.body);
  return out;
}

Result<std::string> interpret_authorization_reply(unsigned status, std::string_view body) {
  // The body is made lossy UTF-8 before its error text is read, since that text can end up in the
  // message.
  if (status != 200) return could_not_authenticate(describe_refusal(status, text::utf8_lossy(body)));
  auto parsed = json::parse_strict(body);
  const bj::object* object = parsed ? parsed->if_object() : nullptr;
  if (object == nullptr) return could_not_authenticate("the service's answer is not a JSON object");
  const bj::value* data = object->if_contains("authorizationData");
  // A missing or null authorizationData, and an empty list, get a plain message without the
  // authenticate prefix. A field of the wrong type gets the prefix.
  if (data == nullptr || data->is_null()) return Error{"Amazon ECR did not return authorization data."};
  const bj::array* list = data->if_array();
  if (list == nullptr) return could_not_authenticate("authorizationData is not a list");
  if (list->empty()) return Error{"Amazon ECR did not return authorization data."};
  // Only the first entry is read, since the request names one registry.
  const bj::object* first = list->front().if_object();
  if (first == nullptr) return could_not_authenticate("authorizationData holds something other than objects");
  const bj::value* token = first->if_contains("authorizationToken");
  if (token == nullptr || token->is_null()) return Error{"Amazon ECR authorization data did not include a token."};
  if (!token->is_string()) return could_not_authenticate("authorizationToken is not a string");
  return std::string(token->get_string());
}

bool is_transient_failure(unsigned status, std::string_view body) {
  // Example: 503 retries and 429 always retries. 400 retries only when __type contains
  // "Throttling", and 403 never retries.
  if (status >= 500) return true;
  if (status != 400 && status != 429) return false;
  auto parsed = json::parse_strict(body);
  const bj::object* object = parsed ? parsed->if_object() : nullptr;
  return status == 429 || (object != nullptr && error_type(*object).find("Throttling") != std::string::npos);
}

boost::asio::awaitable<Result<std::string>> get_authorization_token(EcrAuthorizationRequest request) {
  // No redirects are followed, and each reply body is capped at 1 MiB.
  const net::HttpOptions options{ATTEMPT_TIMEOUT, net::RedirectPolicy::None, 1024 * 1024};
  // outcome starts as a failure, so the result is still an error if no attempt records one.
  Result<std::string> outcome = could_not_authenticate("no attempt was made");
  for (int attempt = 1; attempt <= ATTEMPTS; ++attempt) {
    // The pause grows with each attempt: 500 ms before the second and 1000 ms before the third.
    if (attempt > 1) co_await sync::sleep_for(RETRY_PAUSE * (attempt - 1));
    // The request is signed again each time, because the signature carries the current time.
    auto signed_request = ecr_authorization_request(request, std::chrono::system_clock::now());
    auto reply = co_await net::http_request(std::move(signed_request), options);
    if (!reply) {
      outcome = could_not_authenticate(reply.error().message);
      // A request that gets no reply always goes on to the next attempt.
      continue;
    }
    outcome = interpret_authorization_reply(reply->status, reply->body);
    // Stops on success, or on a refusal that another attempt would not change. After the last
    // attempt, outcome holds the final failure.
    if (outcome || !is_transient_failure(reply->status, reply->body)) break;
  }
  // Only failure texts are scrubbed; a token is returned exactly as the service sent it.
  if (!outcome) co_return Error{without_keys(outcome.error().message, request.credentials)};
  co_return outcome;
}

}  // namespace agent::deploy
