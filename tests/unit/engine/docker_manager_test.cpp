/*
 * Tests DockerManager against a FakeEngine transport that answers each EngineRequest from a
 * test-supplied function and records it with the refresh flag's value at that moment. run() drives
 * each coroutine through run_capturing_log, so tests check both the result and the logged text.
 * Start, stop and remove first send the container list request, then decide from the listed state
 * whether to send a second request. The tests count the entries in seen to prove which path ran.
 * Start also stores a timestamp in the positions directory, removal waits a scaled-down pause, and
 * pulls carry credentials in an X-Registry-Auth header.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "positions/log_positions.hpp"
#include "engine/docker_manager.hpp"
#include "support/run_coroutine.hpp"
#include "support/temp_dir.hpp"
#include "text/base64.hpp"

namespace asio = boost::asio;
namespace http = boost::beast::http;
namespace fs = std::filesystem;
using namespace agent::engine;
using agent::engine::EngineRequest;
using agent::net::HttpResponse;

namespace {

// Answers each request with `answer` and records it with the flag's value at that moment.
struct FakeEngine {
  struct Seen {
    EngineRequest request;
    bool refresh_flag;
  };
  std::function<agent::Result<HttpResponse>(const EngineRequest&)> answer;
  agent::SharedRefreshProgramLogs flag = std::make_shared<agent::RefreshProgramLogs>(true);
  std::vector<Seen> seen;

  // The flag is read before answering, so seen shows whether the manager had already cleared it
  // when the request arrived.
  static asio::awaitable<agent::Result<HttpResponse>> reply(FakeEngine* engine, EngineRequest request) {
    const bool flag = co_await engine->flag->load();
    engine->seen.push_back({request, flag});
    co_return engine->answer(request);
  }
  EngineTransport transport() {
    // The lambda captures this, so the FakeEngine must outlive any manager built on the transport;
    // the fixture member engine_ does.
    return [this](EngineRequest request) { return reply(this, std::move(request)); };
  }
};

HttpResponse answer(unsigned status, std::string body) { return HttpResponse{status, {}, std::move(body)}; }

// A container list with one container named /prog-1 in `state` (none: no State member).
std::function<agent::Result<HttpResponse>(const EngineRequest&)> engine_with(std::optional<std::string> state,
                                                                             HttpResponse action = answer(204, "")) {
  // Any request that is not the container list gets `action`, by default an empty 204, so start,
  // stop and remove succeed unless a test supplies a failing answer.
  return [state, action](const EngineRequest& request) -> agent::Result<HttpResponse> {
    if (request.target.starts_with("/v1.53/containers/json")) {
      if (!state) return answer(200, R"([{"Names":["/prog-1"],"Created":7}])");
      // A container named /other comes first, so the lookup has to match by name instead of taking
      // the first entry.
      return answer(200, fmt::format(R"([{{"Names":["/other"],"State":"running"}},{{"Names":["/prog-1"],"State":"{}"}}])", *state));
    }
    return action;
  };
}

template <typename T>
test_support::LoggedRun<T> run(std::function<asio::awaitable<T>()> operation) {
  return test_support::run_capturing_log(std::move(operation));
}

bool flag_value(const agent::SharedRefreshProgramLogs& flag) {
  // Reads the shared flag through its awaitable load by running a one-off coroutine.
  return *run<bool>([&] { return flag->load(); }).result;
}

bool logged(const std::string& log, std::string_view line) { return log.find(line) != std::string::npos; }

class DockerManagerTest : public testing::Test {
 protected:
  // The removal pause scaled down: the test shows that it is waited, not that it lasts 8 s.
  static constexpr auto REMOVAL_PAUSE_IN_TESTS = std::chrono::milliseconds(80);
  // Each call builds a fresh manager over the same engine_ and positions directory, so records and
  // stored positions carry over between calls in one test.
  DockerManager manager() { return DockerManager(engine_.transport(), positions_dir_, REMOVAL_PAUSE_IN_TESTS); }

  FakeEngine engine_;
  const test_support::TempDir temp_{"docker_manager"};
  const fs::path positions_dir_ = temp_.path();
};

}  // namespace

TEST_F(DockerManagerTest, ListAsksForAllContainersWithoutSizes) {
  // "//prog-1" strips to the same key as "/prog-1" and the earlier entry wins, so the map has one
  // entry, running, created 3.
  engine_.answer = [](const EngineRequest&) {
    return answer(200, R"([{"Names":["/prog-1"],"State":"running","Created":3},{"Names":["//prog-1"],"State":"exited"}])");
  };
  auto docker = manager();
  auto listed = run<agent::Result<ContainerMap>>([&] { return docker.list_containers(); });
  ASSERT_TRUE(*listed.result);
  ASSERT_EQ(engine_.seen.size(), 1u);
  EXPECT_EQ(engine_.seen[0].request.method, http::verb::get);
  EXPECT_EQ(engine_.seen[0].request.target, "/v1.53/containers/json?all=true&size=false");
  // A GET carries no body at all (an empty optional), unlike the start POST below, whose body is
  // an empty string.
  EXPECT_FALSE(engine_.seen[0].request.body);
  EXPECT_FALSE(engine_.seen[0].request.streamed_answer);
  const ContainerMap& containers = **listed.result;
  ASSERT_EQ(containers.size(), 1u);
  EXPECT_EQ(containers.at("prog-1").state, "running");
  EXPECT_EQ(containers.at("prog-1").created, 3);
}

TEST_F(DockerManagerTest, EngineRefusingTheApiVersionIsAnOrdinaryRefusal) {
  const std::string message = "client version 1.53 is too new. Maximum supported API version is 1.41";
  engine_.answer = [&](const EngineRequest&) { return answer(400, fmt::format(R"({{"message":"{}"}})", message)); };
  auto docker = manager();
  auto listed = run<agent::Result<ContainerMap>>([&] { return docker.list_containers(); });
  ASSERT_FALSE(*listed.result);
  EXPECT_EQ(listed.result->error().status, 400);
  EXPECT_EQ(listed.result->error().detail, message);

  // start_container does its lookup through the same list request, so the 400 refusal comes back
  // unchanged and no start is sent.
  auto started = run<agent::Result<ContainerLifecycleOutcome>>([&] { return docker.start_container("prog-1", engine_.flag); });
  ASSERT_FALSE(*started.result);
  EXPECT_EQ(started.result->error().detail, message);
  EXPECT_EQ(started.log, "");  // the lookup's failure is the caller's to log
}

TEST_F(DockerManagerTest, NoAnswerIsAFailureWithoutAStatus) {
  engine_.answer = [](const EngineRequest&) -> agent::Result<HttpResponse> { return agent::Error{"connection refused"}; };
  auto docker = manager();
  auto removed = run<agent::Result<agent::Ok>>([&] { return docker.remove_container("prog-1", engine_.flag); });
  ASSERT_FALSE(*removed.result);
  EXPECT_EQ(removed.result->error().message, "Engine request failed: connection refused");
  // Status 0 marks that no HTTP answer arrived, which sets transport failures apart from engine
  // refusals.
  EXPECT_EQ(removed.result->error().status, 0u);
}

TEST_F(DockerManagerTest, StartDependsOnTheState) {
  struct Case {
    std::optional<std::string> state;  // none: the entry has no state
    ContainerLifecycleOutcome outcome;
    std::string line;
  };
  const Case cases[] = {
      {"running", ContainerLifecycleOutcome::AlreadyRunning, "INFO: Container with name prog-1 is already running.\n"},
      {"exited", ContainerLifecycleOutcome::Started, "INFO: Successfully started container prog-1.\n"},
      {"created", ContainerLifecycleOutcome::Started, "INFO: Successfully started container prog-1.\n"},
      {"paused", ContainerLifecycleOutcome::Started, "INFO: Successfully started container prog-1.\n"},
      {std::nullopt, ContainerLifecycleOutcome::Started, "INFO: Successfully started container prog-1.\n"},
  };
  for (const Case& c : cases) {
    const std::string label = c.state.value_or("(no state)");
    // Each case starts with no recorded requests, a fresh flag set to true and no stored position,
    // so no case sees the state left by an earlier one.
    engine_.seen.clear();
    engine_.flag = std::make_shared<agent::RefreshProgramLogs>(true);
    fs::remove_all(positions_dir_ / "prog-1.json");
    engine_.answer = engine_with(c.state);
    auto docker = manager();
    // Microseconds since the epoch taken before and after the call bracket the timestamp that
    // start stores.
    const auto before = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::system_clock::now().time_since_epoch()).count();
    auto started = run<agent::Result<ContainerLifecycleOutcome>>([&] { return docker.start_container("prog-1", engine_.flag); });
    ASSERT_TRUE(*started.result) << label;
    EXPECT_EQ(**started.result, c.outcome) << label;
    EXPECT_TRUE(logged(started.log, c.line)) << started.log;
    const bool starts = c.outcome == ContainerLifecycleOutcome::Started;
    // A start means two requests (lookup, then start); a running container means only the lookup.
    ASSERT_EQ(engine_.seen.size(), starts ? 2u : 1u) << label;
    // Sending a start clears the flag, and finding the container already running leaves it true,
    // so the flag ends as !starts.
    EXPECT_EQ(flag_value(engine_.flag), !starts) << label;
    if (!starts) {
      EXPECT_FALSE(fs::exists(positions_dir_ / "prog-1.json")) << label;
      continue;
    }
    // Index 1 is the second request; index 0 is the lookup.
    const EngineRequest& start = engine_.seen[1].request;
    EXPECT_EQ(start.method, http::verb::post);
    EXPECT_EQ(start.target, "/v1.53/containers/prog-1/start");
    EXPECT_EQ(start.body, std::optional<std::string>(""));
    EXPECT_FALSE(engine_.seen[1].refresh_flag) << "the flag is cleared before the engine is asked";
    EXPECT_TRUE(logged(started.log, "INFO: Container with name prog-1 exists, starting.\n"));
    // The position file is named after the container and holds its timestamp as a decimal string
    // of microseconds, which stoll turns back into a number for the range check.
    auto positions = agent::positions::LogPositions::load("prog-1", positions_dir_);
    ASSERT_TRUE(positions) << positions.error().message;
    const auto stored = positions->get_timestamp("prog-1");
    ASSERT_TRUE(stored) << label;
    const auto after = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_GE(std::stoll(*stored), before);
    EXPECT_LE(std::stoll(*stored), after);
  }
}

TEST_F(DockerManagerTest, RefusedStartIsLoggedAndLeavesThePositionAlone) {
  // The lookup finds state exited, so the start request is sent and receives the 500 answer.
  engine_.answer = engine_with("exited", answer(500, R"({"message":"cannot start: port in use"})"));
  auto docker = manager();
  auto started = run<agent::Result<ContainerLifecycleOutcome>>([&] { return docker.start_container("prog-1", engine_.flag); });
  ASSERT_FALSE(*started.result);
  EXPECT_EQ(started.result->error().status, 500);
  EXPECT_TRUE(logged(started.log,
                     "ERROR: Failed to start container prog-1: Engine responded with status code 500: cannot start: port in use\n"))
      << started.log;
  // No position file is written because the engine refused the start.
  EXPECT_FALSE(fs::exists(positions_dir_ / "prog-1.json"));
}

TEST_F(DockerManagerTest, NoContainerMeansNotFoundForStartAndStopAndSuccessForRemove) {
  // None of these entries matches prog-1: "/ab" is another name, "/x/prog-1" leaves "x/prog-1"
  // after its one slash is removed, and the last entry has no Names.
  engine_.answer = [](const EngineRequest&) { return answer(200, R"([{"Names":["/ab"]},{"Names":["/x/prog-1"]},{}])"); };
  auto docker = manager();
  auto started = run<agent::Result<ContainerLifecycleOutcome>>([&] { return docker.start_container("prog-1", engine_.flag); });
  EXPECT_EQ(**started.result, ContainerLifecycleOutcome::NotFound);
  EXPECT_TRUE(logged(started.log, "INFO: No container with name prog-1 found.\n"));
  auto stopped = run<agent::Result<ContainerLifecycleOutcome>>([&] { return docker.stop_container("prog-1", engine_.flag); });
  EXPECT_EQ(**stopped.result, ContainerLifecycleOutcome::NotFound);
  auto removed = run<agent::Result<agent::Ok>>([&] { return docker.remove_container("prog-1", engine_.flag); });
  EXPECT_TRUE(*removed.result);
  EXPECT_TRUE(logged(removed.log, "INFO: Attempting to remove container prog-1.\n"));
  EXPECT_TRUE(logged(removed.log, "INFO: No container with name prog-1 found.\n"));
  EXPECT_FALSE(logged(removed.log, "Mandatory sleep"));
  // Each of the three calls made only its lookup: remove without a container sends no delete and
  // takes no pause.
  EXPECT_EQ(engine_.seen.size(), 3u);  // three lookups, nothing else
  // The flag stays true because no action request was ever sent.
  EXPECT_TRUE(flag_value(engine_.flag));
}

TEST_F(DockerManagerTest, StopDependsOnTheState) {
  struct Case {
    std::optional<std::string> state;
    ContainerLifecycleOutcome outcome;
  };
  const Case cases[] = {
      {"created", ContainerLifecycleOutcome::AlreadyStopped}, {"exited", ContainerLifecycleOutcome::AlreadyStopped},
      {"dead", ContainerLifecycleOutcome::AlreadyStopped},    {"running", ContainerLifecycleOutcome::Stopped},
      {"paused", ContainerLifecycleOutcome::Stopped},         {"restarting", ContainerLifecycleOutcome::Stopped},
      {"", ContainerLifecycleOutcome::Stopped},               {std::nullopt, ContainerLifecycleOutcome::Stopped},
  };
  for (const Case& c : cases) {
    const std::string label = c.state.value_or("(no state)");
    engine_.seen.clear();
    engine_.flag = std::make_shared<agent::RefreshProgramLogs>(true);
    engine_.answer = engine_with(c.state);
    auto docker = manager();
    auto stopped = run<agent::Result<ContainerLifecycleOutcome>>([&] { return docker.stop_container("prog-1", engine_.flag); });
    ASSERT_TRUE(*stopped.result) << label;
    EXPECT_EQ(**stopped.result, c.outcome) << label;
    if (c.outcome == ContainerLifecycleOutcome::AlreadyStopped) {
      EXPECT_EQ(engine_.seen.size(), 1u) << label;
      EXPECT_TRUE(logged(stopped.log, "INFO: Container with name prog-1 is already stopped.\n")) << label;
      continue;
    }
    ASSERT_EQ(engine_.seen.size(), 2u) << label;
    EXPECT_EQ(engine_.seen[1].request.target, "/v1.53/containers/prog-1/stop");
    EXPECT_EQ(engine_.seen[1].request.method, http::verb::post);
    // The flag is already false when the stop request arrives, as with start.
    EXPECT_FALSE(engine_.seen[1].refresh_flag) << label;
    EXPECT_TRUE(logged(stopped.log, "INFO: Container with name prog-1 exists, stopping.\n")) << label;
    EXPECT_TRUE(logged(stopped.log, "INFO: Successfully stopped container prog-1.\n")) << label;
  }
}

TEST_F(DockerManagerTest, RemovalClearsTheFlagPausesAndForcesTheDelete) {
  engine_.answer = engine_with("running");
  auto docker = manager();
  const auto begin = std::chrono::steady_clock::now();
  auto removed = run<agent::Result<agent::Ok>>([&] { return docker.remove_container("prog-1", engine_.flag); });
  const auto elapsed = std::chrono::steady_clock::now() - begin;
  ASSERT_TRUE(*removed.result);
  // Only a lower bound is checked, so a slow machine cannot fail the test, while an unwaited pause
  // would.
  EXPECT_GE(elapsed, REMOVAL_PAUSE_IN_TESTS);
  ASSERT_EQ(engine_.seen.size(), 2u);
  EXPECT_EQ(engine_.seen[1].request.method, http::verb::delete_);
  // Removal is forced and keeps volumes and links, so a running container is deleted without a
  // prior stop.
  EXPECT_EQ(engine_.seen[1].request.target, "/v1.53/containers/prog-1?v=false&force=true&link=false");
  EXPECT_FALSE(engine_.seen[1].refresh_flag);
  const std::string expected = "INFO: Attempting to remove container prog-1.\n";
  EXPECT_TRUE(logged(removed.log, "INFO: Container with name prog-1 exists, starting removal.\n"));
  // The log still says 8 seconds although the pause here is 80 ms, so the message text does not
  // follow the configured pause.
  EXPECT_TRUE(logged(removed.log, "INFO: Mandatory sleep of 8 seconds\n"));
  EXPECT_TRUE(logged(removed.log, "INFO: Successfully removed container prog-1.\n"));
  EXPECT_TRUE(logged(removed.log, expected));
}

TEST_F(DockerManagerTest, PullImageSendsTheCredentialsAsRegistryAuth) {
  engine_.answer = [](const EngineRequest&) { return answer(200, "{\"status\":\"Pulling\"}\r\n{\"status\":\"Done\"}\r\n"); };
  auto docker = manager();
  auto pulled = run<agent::Result<agent::Ok>>(
      [&] { return docker.pull_image("team/app:1", "registry.example/", "robot", "s3cr3t-pa55"); });
  ASSERT_TRUE(*pulled.result) << pulled.result->error().message;
  ASSERT_EQ(engine_.seen.size(), 1u);
  const EngineRequest& request = engine_.seen[0].request;
  EXPECT_EQ(request.method, http::verb::post);
  // The server address and the image name are joined, "registry.example/" plus "team/app:1", then
  // percent-encoded with '/' as %2F and ':' as %3A; platform is sent empty.
  EXPECT_EQ(request.target, "/v1.53/images/create?fromImage=registry.example%2Fteam%2Fapp%3A1&platform=");
  EXPECT_EQ(request.body, std::optional<std::string>(""));
  EXPECT_TRUE(request.streamed_answer);  // a long pull is bounded per silence, not as a whole
  ASSERT_EQ(request.headers.size(), 1u);
  EXPECT_EQ(request.headers[0].first, "X-Registry-Auth");
  std::string standard = request.headers[0].second;
  // Maps the URL-safe base64 letters '-' and '_' to the standard '+' and '/' so base64_decode can
  // read the header.
  for (char& c : standard) c = c == '-' ? '+' : c == '_' ? '/' : c;
  EXPECT_EQ(*agent::text::base64_decode(standard),
            R"({"password":"s3cr3t-pa55","serveraddress":"registry.example/","username":"robot"})");
  EXPECT_TRUE(logged(pulled.log, "INFO: Attempting to pull image: team/app:1\n")) << pulled.log;
  EXPECT_TRUE(logged(pulled.log, "INFO: Successfully pulled image: team/app:1\n")) << pulled.log;
  // Neither the password nor its encoded header may reach the log.
  EXPECT_FALSE(logged(pulled.log, "s3cr3t"));
  EXPECT_FALSE(logged(pulled.log, request.headers[0].second));
}

TEST_F(DockerManagerTest, PullFailuresAreLoggedAsRefusalsOrOtherErrors) {
  struct Case {
    HttpResponse response;
    unsigned status;
    std::string line;
  };
  // An engine refusal keeps its HTTP status, while an error record inside a 200 stream or a
  // truncated stream has status 0 and is logged as an unexpected error.
  const Case cases[] = {
      {answer(404, R"({"message":"pull access denied for team/app"})"), 404,
       "ERROR: Failed to pull image: team/app:1. Server responded with status code 404: pull access denied for team/app\n"},
      {answer(200, "{\"status\":\"a\"}\n{\"errorDetail\":{\"message\":\"manifest unknown\"},\"error\":\"manifest unknown\"}\n"),
       0, "ERROR: Unexpected error while pulling image team/app:1: Pull stream error: manifest unknown\n"},
      {answer(200, "{\"status\":"), 0, "ERROR: Unexpected error while pulling image team/app:1: JSON error: "},
  };
  for (const Case& c : cases) {
    // Captures c by reference; the answer is only used during this iteration, while c still names
    // the current case.
    engine_.answer = [&](const EngineRequest&) { return c.response; };
    auto docker = manager();
    auto pulled = run<agent::Result<agent::Ok>>(
        [&] { return docker.pull_image("team/app:1", "registry.example/", "robot", "s3cr3t-pa55"); });
    ASSERT_FALSE(*pulled.result) << c.line;
    EXPECT_EQ(pulled.result->error().status, c.status) << c.line;
    EXPECT_TRUE(logged(pulled.log, c.line)) << pulled.log;
    EXPECT_FALSE(logged(pulled.log, "s3cr3t"));
  }
}

TEST_F(DockerManagerTest, AnonymousPullGoesThroughTheEngineClientWithoutCredentials) {
  engine_.answer = [](const EngineRequest&) { return answer(200, ""); };
  auto docker = manager();
  // Without credentials no X-Registry-Auth header is added, and the target holds only the encoded
  // image name.
  auto pulled = run<agent::Result<agent::Ok>>([&] { return docker.pull_image_reference("busybox:latest", std::nullopt); });
  ASSERT_TRUE(*pulled.result);
  ASSERT_EQ(engine_.seen.size(), 1u);
  EXPECT_EQ(engine_.seen[0].request.target, "/v1.53/images/create?fromImage=busybox%3Alatest&platform=");
  EXPECT_TRUE(engine_.seen[0].request.headers.empty());
  EXPECT_TRUE(logged(pulled.log, "INFO: Attempting to pull image: busybox:latest\n"));
  EXPECT_TRUE(logged(pulled.log, "INFO: Successfully pulled image: busybox:latest\n"));

  // Prewarming sends no request in this setup: seen stays at the one pull request.
  auto prewarmed = run<agent::Result<agent::Ok>>([&] { return docker.prewarm_local_docker_cache(); });
  EXPECT_TRUE(*prewarmed.result);
  EXPECT_EQ(engine_.seen.size(), 1u);
}
