/*
 * Checks how DeploymentManifest::deserialize turns parsed JSON into a manifest, whether it gets an
 * object with named members or an array holding the same members by position. read parses text and
 * deserializes it. with starts from the USER_DEFINED object, always adds an imageSource record,
 * and then replaces or deletes one member, so each variant differs from a readable manifest in a
 * single place. The tests pin down which members are required, optional or nullable, which JSON
 * types are refused, and the wording of the error for a missing field.
 */
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "deploy/manifest.hpp"

using agent::deploy::DeploymentManifest;

namespace {

// A manifest with every required member and no deploymentType or imageSource; tests read it as it
// is or derive variants from it through with.
constexpr const char* USER_DEFINED = R"({
  "deviceName": "Line 4", "buildId": "b-1",
  "registry": {"host": "registry.example", "username": "u", "password": "p"},
  "program": {"id": "prog-1", "name": "Counter", "bundleUrl": "https://x/b.zip", "imageName": "team/app:1",
              "environmentVariables": {"B": "2", "A": "1"}},
  "accessibility": {"isVisibleOnDeviceAppScreen": true, "deviceScreenAppUrl": "http://localhost:81"}
})";

// boost::json::parse without an error code throws on malformed text, so every input here must be
// valid JSON; only manifest rules show up as an error Result.
agent::Result<DeploymentManifest> read(std::string_view text) {
  return DeploymentManifest::deserialize(boost::json::parse(text));
}

// The user-defined manifest with `member` of record `path` ("" for the top) replaced by `value`
// (a JSON text), or removed when `value` is empty.
std::string with(std::string_view path, std::string_view member, std::string_view value) {
  boost::json::value document = boost::json::parse(USER_DEFINED);
  // imageSource goes into every variant, so the path "imageSource" always finds that record, and
  // the deploymentType cases have an image source to select.
  document.as_object()["imageSource"] = boost::json::parse(
      R"({"provider": "custom", "registryHost": "r.example", "repositoryPath": "team/app", "imageTag": "1",
          "imageReference": "r.example/team/app:1", "credentials": {"username": "u", "accessToken": "t"}})");
  boost::json::object* record = &document.as_object();
  // at throws when the member is absent, so path must name a record present in USER_DEFINED or the
  // added imageSource.
  if (!path.empty()) record = &record->at(path).as_object();
  // An empty value deletes the member; to test null, pass the text "null", which parses to a JSON
  // null and is stored.
  if (value.empty()) {
    record->erase(member);
  } else {
    (*record)[member] = boost::json::parse(value);
  }
  return boost::json::serialize(document);
}

}  // namespace

TEST(DeploymentManifest, ReadsAUserDefinedManifestInFull) {
  const auto manifest = read(USER_DEFINED);
  ASSERT_TRUE(manifest) << manifest.error().message;
  // USER_DEFINED has no deploymentType, so the optional stays empty and the manifest is not for an
  // external image.
  EXPECT_FALSE(manifest->deployment_type);
  EXPECT_FALSE(manifest->is_external_image());
  EXPECT_EQ(manifest->device_name, "Line 4");
  EXPECT_EQ(manifest->build_id, "b-1");
  ASSERT_TRUE(manifest->registry);
  EXPECT_EQ(manifest->registry->host, "registry.example");
  EXPECT_EQ(manifest->program.id, "prog-1");
  EXPECT_EQ(manifest->program.bundle_url, "https://x/b.zip");
  EXPECT_EQ(manifest->program.image_name, "team/app:1");
  const agent::deploy::EnvironmentVariables expected{{"B", "2"}, {"A", "1"}};
  EXPECT_EQ(manifest->program.environment_variables, expected);
  EXPECT_TRUE(manifest->accessibility.is_visible_on_device_app_screen);
  EXPECT_EQ(manifest->accessibility.device_screen_app_url, "http://localhost:81");
  // The accessibility record has no app icon, so the icon reads as empty instead of failing.
  EXPECT_FALSE(manifest->accessibility.app_icon);
  // The unmodified text has no imageSource, so none is read.
  EXPECT_FALSE(manifest->image_source);
}

TEST(DeploymentManifest, DeploymentTypeSelectsTheExternalFlowOnlyWhenExact) {
  // Only the exact lower-case text selects the external flow; a different case or null still reads
  // but does not. Each read must succeed, because its result is dereferenced.
  EXPECT_TRUE(read(with("", "deploymentType", R"("external-container-image")"))->is_external_image());
  EXPECT_FALSE(read(with("", "deploymentType", R"("External-Container-Image")"))->is_external_image());
  EXPECT_FALSE(read(with("", "deploymentType", "null"))->is_external_image());
}

TEST(DeploymentManifest, ReadsTheImageSourceAndItsCredentials) {
  const auto manifest = read(with("", "deploymentType", R"("external-container-image")"));
  ASSERT_TRUE(manifest && manifest->image_source);
  EXPECT_EQ(manifest->image_source->image_reference, "r.example/team/app:1");
  ASSERT_TRUE(manifest->image_source->credentials);
  EXPECT_EQ(manifest->image_source->credentials->access_token, "t");
  EXPECT_FALSE(manifest->image_source->credentials->region);
  // There is no deploymentType here, yet the image source is still read, and null credentials
  // leave the optional empty instead of refusing the manifest.
  const auto without = read(with("imageSource", "credentials", "null"));
  ASSERT_TRUE(without && without->image_source);
  EXPECT_FALSE(without->image_source->credentials);
}

TEST(DeploymentManifest, ArraysHoldTheMembersInOrder) {
  // The assertions pin build id at index 2, the password as the third registry item, the bundle
  // URL and image name as the third and fourth program items, and the icon as the third
  // accessibility item; a null bundle URL reads as absent.
  const auto manifest = read(R"([null, "dev", "b-2", ["h", "u", "p"], ["p-1", "P", null, "img", {}], null,
                                 [false, null, "icon.png"]])");
  ASSERT_TRUE(manifest) << manifest.error().message;
  EXPECT_EQ(manifest->build_id, "b-2");
  EXPECT_EQ(manifest->registry->password, "p");
  EXPECT_EQ(manifest->program.image_name, "img");
  EXPECT_FALSE(manifest->program.bundle_url);
  EXPECT_EQ(manifest->accessibility.app_icon, "icon.png");
  // With six items the accessibility list is left out, and accessibility is required, so the short
  // array is refused.
  EXPECT_FALSE(read(R"([null, "dev", "b-2", null, ["p-1", "P", null, "img", {}], null])"));
  // A registry list without its third item, the password, is refused, just as a registry object
  // without a password is.
  EXPECT_FALSE(read(with("", "registry", R"(["h", "u"])")));
}

TEST(DeploymentManifest, ReadsOrRefusesEachCase) {
  struct Case {
    std::string name;
    std::string text;
    bool reads;
  };
  // Each case is one change from a readable manifest. Extra members, members spelled in another
  // case, absent optional members and an empty program id all read. Absent required members, wrong
  // JSON types, and a null or list where a record is expected are refused.
  const Case cases[] = {
      {"extra member", with("", "version", "3"), true},
      {"no build id", with("", "buildId", ""), false},
      {"no device name", with("", "deviceName", ""), false},
      {"no program", with("", "program", ""), false},
      {"no accessibility", with("", "accessibility", ""), false},
      {"visible as text", with("accessibility", "isVisibleOnDeviceAppScreen", R"("true")"), false},
      {"visible missing", with("accessibility", "isVisibleOnDeviceAppScreen", ""), false},
      {"app url a number", with("accessibility", "deviceScreenAppUrl", "5"), false},
      {"no image tag", with("imageSource", "imageTag", ""), false},
      {"credentials a string", with("imageSource", "credentials", R"("u:p")"), false},
      {"environment value a number", with("program", "environmentVariables", R"({"A": 1})"), false},
      {"environment null", with("program", "environmentVariables", "null"), false},
      {"environment a list", with("program", "environmentVariables", R"(["A=1"])"), false},
      {"no environment", with("program", "environmentVariables", ""), true},
      {"empty program id", with("program", "id", R"("")"), true},
      {"program id a number", with("program", "id", "7"), false},
      {"bundle url null", with("program", "bundleUrl", "null"), true},
      {"registry without password", R"({"deviceName":"d","buildId":"b","registry":{"host":"h","username":"u"},
          "program":{"id":"p","name":"n","imageName":"i"},"accessibility":{"isVisibleOnDeviceAppScreen":false}})",
       false},
      {"not an object", R"("manifest")", false},
      {"member name in other case", with("", "BuildId", R"("b")"), true},
  };
  // Only success or failure is compared; the case name goes into the failure message to show which
  // case broke.
  for (const Case& c : cases) EXPECT_EQ(bool(read(c.text)), c.reads) << c.name;
  // Leaving the environment out gives an empty environment, while the explicit null in the cases
  // above is refused, so the two are not treated alike.
  const auto without_environment = read(with("program", "environmentVariables", ""));
  EXPECT_TRUE(without_environment->program.environment_variables.empty());
  // The error names the member in backticks, spelled as in the JSON.
  EXPECT_EQ(read(with("", "buildId", "")).error().message, "missing field `buildId`");
}
