/*
 * Reads a deployment manifest from a Boost.JSON value into the DeploymentManifest structs,
 * checking JSON types only. Every record goes through RecordReader, which accepts either an object
 * keyed by member name or an array whose elements match the declared members by position, so each
 * read function lists its members once and then asks for them by name. Nested records are read by
 * passing a read function to optional_record or required_record. The first type or shape error
 * stops the whole read and comes back unchanged, in fixed forms such as "missing field `x`" or
 * "invalid type for `x`: a number, expected a string".
 */
#include "deploy/manifest.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <fmt/format.h>

#include <initializer_list>

namespace agent::deploy {
namespace {

namespace bj = boost::json;

// Names the JSON kind the way type errors report it; booleans carry their value, so false where a
// string belongs reads "boolean `false`".
std::string_view found(const bj::value& value) {
  switch (value.kind()) {
    case bj::kind::null: return "null";
    case bj::kind::bool_: return value.get_bool() ? "boolean `true`" : "boolean `false`";
    case bj::kind::int64:
    case bj::kind::uint64:
    case bj::kind::double_: return "a number";
    case bj::kind::string: return "a string";
    case bj::kind::array: return "a sequence";
    case bj::kind::object: return "a map";
  }
  // Not reached for the kinds listed above; it gives the function a return on every path.
  return "a value";
}

// Example: member "id" holding 5 gives "invalid type for `id`: a number, expected a string".
Error invalid_type(std::string_view member, const bj::value& value, std::string_view expected) {
  return Error{fmt::format("invalid type for `{}`: {}, expected {}", member, found(value), expected)};
}

// One record of the manifest family, read from an object by member name or from an array
// whose elements are the members in declaration order.
class RecordReader {
 public:
  // The object form is tried first. An array must have exactly as many elements as `members`, so a
  // three-member record sent as a two-element array fails with "invalid length 2, expected struct
  // ... with 3 elements". Any other kind, null included, fails with "invalid type".
  static Result<RecordReader> open(const bj::value& value, std::string_view record,
                                   std::initializer_list<std::string_view> members) {
    if (const bj::object* object = value.if_object()) return RecordReader(object, nullptr, members);
    if (const bj::array* array = value.if_array()) {
      if (array->size() != members.size()) {
        return Error{fmt::format("invalid length {}, expected struct {} with {} elements", array->size(), record,
                                 members.size())};
      }
      return RecordReader(nullptr, array, members);
    }
    return Error{fmt::format("invalid type: {}, expected struct {}", found(value), record)};
  }

  // None when the member is absent (null is returned as a value).
  const bj::value* member(std::string_view name) const {
    // Object form: lookup by name, so member order does not matter and unknown members are never
    // looked at.
    if (object_ != nullptr) return object_->if_contains(name);
    // Array form: the name's position in the declared list is its index, which open already
    // bounded by checking the array's length; a name outside the list yields nullptr.
    std::size_t index = 0;
    for (std::string_view each : members_) {
      if (each == name) return &(*array_)[index];
      ++index;
    }
    return nullptr;
  }

  Result<std::string> required_string(std::string_view name) const {
    const bj::value* value = member(name);
    if (value == nullptr) return Error{fmt::format("missing field `{}`", name)};
    // A present null is not absent here: it fails as "invalid type for `x`: null, expected a
    // string".
    if (!value->is_string()) return invalid_type(name, *value, "a string");
    return std::string(value->get_string());
  }

  Result<std::optional<std::string>> optional_string(std::string_view name) const {
    const bj::value* value = member(name);
    // Absent and null both give no value; an empty string is kept as a present, empty value.
    if (value == nullptr || value->is_null()) return std::optional<std::string>();
    if (!value->is_string()) return invalid_type(name, *value, "a string");
    return std::optional<std::string>(std::string(value->get_string()));
  }

  Result<bool> required_bool(std::string_view name) const {
    const bj::value* value = member(name);
    if (value == nullptr) return Error{fmt::format("missing field `{}`", name)};
    // Null fails here too; only JSON true or false is accepted, not strings or numbers.
    if (!value->is_bool()) return invalid_type(name, *value, "a boolean");
    return value->get_bool();
  }

  // A nested record read by `read`; absent when the member is absent or null.
  template <typename T>
  Result<std::optional<T>> optional_record(std::string_view name, Result<T> (*read)(const bj::value&)) const {
    const bj::value* value = member(name);
    if (value == nullptr || value->is_null()) return std::optional<T>();
    // The nested reader's error passes through unchanged, with no mention of which member held the
    // record.
    AGENT_TRY(record, read(*value));
    return std::optional<T>(std::move(record));
  }

  template <typename T>
  Result<T> required_record(std::string_view name, Result<T> (*read)(const bj::value&)) const {
    const bj::value* value = member(name);
    // A null member is handed to read, whose open then fails with "invalid type: null, expected
    // struct ...".
    if (value == nullptr) return Error{fmt::format("missing field `{}`", name)};
    return read(*value);
  }

 private:
  // Exactly one of object and array is non-null. The names are copied into members_ because an
  // initializer list's backing array lasts only for the caller's full expression.
  RecordReader(const bj::object* object, const bj::array* array, std::initializer_list<std::string_view> members)
      : object_(object), array_(array), members_(members) {}

  // Both pointers refer into the caller's JSON value, which must outlive the reader.
  const bj::object* object_;
  const bj::array* array_;
  std::vector<std::string_view> members_;
};

Result<DeploymentManifestRegistry> read_registry(const bj::value& value) {
  // All three members are required strings, so a null password fails rather than reading as empty.
  AGENT_TRY(reader, RecordReader::open(value, "DeploymentManifestRegistry", {"host", "username", "password"}));
  AGENT_TRY(host, reader.required_string("host"));
  AGENT_TRY(username, reader.required_string("username"));
  AGENT_TRY(password, reader.required_string("password"));
  return DeploymentManifestRegistry{std::move(host), std::move(username), std::move(password)};
}

// Absent: empty. Present (null included): an object of strings.
Result<EnvironmentVariables> read_environment(const RecordReader& reader) {
  constexpr std::string_view name = "environmentVariables";
  const bj::value* value = reader.member(name);
  EnvironmentVariables variables;
  if (value == nullptr) return variables;
  const bj::object* object = value->if_object();
  if (object == nullptr) return invalid_type(name, *value, "a map");
  // Variables keep the object's member order.
  for (const auto& [key, entry] : *object) {
    // The error names the variable's own key, e.g. "FOO": 1 gives "invalid type for `FOO`: a
    // number, expected a string".
    if (!entry.is_string()) return invalid_type(key, entry, "a string");
    variables.emplace_back(std::string(key), std::string(entry.get_string()));
  }
  return variables;
}

Result<DeploymentManifestProgram> read_program(const bj::value& value) {
  // This list fixes the array positions, so it must follow the struct's member order.
  AGENT_TRY(reader, RecordReader::open(value, "DeploymentManifestProgram",
                                       {"id", "name", "bundleUrl", "imageName", "environmentVariables"}));
  AGENT_TRY(id, reader.required_string("id"));
  AGENT_TRY(name, reader.required_string("name"));
  AGENT_TRY(bundle_url, reader.optional_string("bundleUrl"));
  AGENT_TRY(image_name, reader.required_string("imageName"));
  AGENT_TRY(environment, read_environment(reader));
  return DeploymentManifestProgram{std::move(id), std::move(name), std::move(bundle_url), std::move(image_name),
                                   std::move(environment)};
}

Result<ExternalContainerImageCredentials> read_credentials(const bj::value& value) {
  AGENT_TRY(reader, RecordReader::open(value, "ExternalContainerImageCredentials",
                                       {"username", "accessToken", "awsAccountId", "region", "awsAccessKeyId",
                                        "awsSecretAccessKey", "clientId", "clientSecret"}));
  ExternalContainerImageCredentials credentials;
  // Each name here must also be in the open list above, or for the array form member() finds
  // nothing and the credential silently stays absent.
  const std::pair<std::string_view, std::optional<std::string>*> members[] = {
      {"username", &credentials.username},
      {"accessToken", &credentials.access_token},
      {"awsAccountId", &credentials.aws_account_id},
      {"region", &credentials.region},
      {"awsAccessKeyId", &credentials.aws_access_key_id},
      {"awsSecretAccessKey", &credentials.aws_secret_access_key},
      {"clientId", &credentials.client_id},
      {"clientSecret", &credentials.client_secret},
  };
  // Every credential is optional, so {} yields all members absent; the first non-string value
  // stops the loop with its error.
  for (const auto& [name, target] : members) {
    AGENT_TRY(text, reader.optional_string(name));
    *target = std::move(text);
  }
  return credentials;
}

Result<ExternalContainerImageSource> read_image_source(const bj::value& value) {
  AGENT_TRY(reader, RecordReader::open(value, "ExternalContainerImageSource",
                                       {"provider", "registryHost", "repositoryPath", "imageTag", "imageReference",
                                        "credentials"}));
  // All five strings are required, though only some are used later; credentials alone may be
  // absent or null.
  AGENT_TRY(provider, reader.required_string("provider"));
  AGENT_TRY(registry_host, reader.required_string("registryHost"));
  AGENT_TRY(repository_path, reader.required_string("repositoryPath"));
  AGENT_TRY(image_tag, reader.required_string("imageTag"));
  AGENT_TRY(image_reference, reader.required_string("imageReference"));
  AGENT_TRY(credentials, reader.optional_record("credentials", &read_credentials));
  return ExternalContainerImageSource{std::move(provider),  std::move(registry_host),   std::move(repository_path),
                                      std::move(image_tag), std::move(image_reference), std::move(credentials)};
}

Result<DeploymentManifestAccessibility> read_accessibility(const bj::value& value) {
  AGENT_TRY(reader, RecordReader::open(value, "DeploymentManifestAccessibility",
                                       {"isVisibleOnDeviceAppScreen", "deviceScreenAppUrl", "appIcon"}));
  // A required boolean: a missing or null isVisibleOnDeviceAppScreen fails the whole manifest.
  AGENT_TRY(visible, reader.required_bool("isVisibleOnDeviceAppScreen"));
  AGENT_TRY(app_url, reader.optional_string("deviceScreenAppUrl"));
  AGENT_TRY(app_icon, reader.optional_string("appIcon"));
  return DeploymentManifestAccessibility{visible, std::move(app_url), std::move(app_icon)};
}

}  // namespace

Result<DeploymentManifest> DeploymentManifest::deserialize(const bj::value& value) {
  // Members are read in this fixed order and the first failure wins, e.g. a manifest lacking both
  // deviceName and program reports only "missing field `deviceName`".
  AGENT_TRY(reader, RecordReader::open(value, "DeploymentManifest",
                                       {"deploymentType", "deviceName", "buildId", "registry", "program",
                                        "imageSource", "accessibility"}));
  // Absent deploymentType is allowed; is_external_image then reports false and the user-defined
  // path is taken.
  AGENT_TRY(deployment_type, reader.optional_string("deploymentType"));
  AGENT_TRY(device_name, reader.required_string("deviceName"));
  AGENT_TRY(build_id, reader.required_string("buildId"));
  AGENT_TRY(registry, reader.optional_record("registry", &read_registry));
  AGENT_TRY(program, reader.required_record("program", &read_program));
  AGENT_TRY(image_source, reader.optional_record("imageSource", &read_image_source));
  AGENT_TRY(accessibility, reader.required_record("accessibility", &read_accessibility));
  return DeploymentManifest{std::move(deployment_type), std::move(device_name), std::move(build_id),
                            std::move(registry),        std::move(program),     std::move(image_source),
                            std::move(accessibility)};
}

}  // namespace agent::deploy
