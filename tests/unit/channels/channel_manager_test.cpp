// The channel manager and its three tasks against in-process channel servers, with short
// periods.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/write.hpp>

#include <filesystem>

#include "channels/channel_manager.hpp"
#include "channels/channel_tasks.hpp"
#include "channels/log_sending.hpp"
#include "core/logger.hpp"
#include "core/spawn.hpp"
#include "support/blocking_calls.hpp"
#include "support/channel_server.hpp"
#include "support/run_coroutine.hpp"
#include "support/temp_dir.hpp"
#include "sync/timers.hpp"

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace agent::channels;
using agent::positions::LogPositions;
using test_support::ChannelServer;
using test_support::run_until_done;

namespace {

// Stands in for the cloud's grants API. It answers from a script by call count, and counts its
// calls so tests can see the re-sync task running. With no answers set, every call returns
// nothing.
class ScriptedGrants final : public ChannelApiProvider {
 public:
  // Answer i goes to call i; the last answer repeats.
  std::vector<std::optional<ChannelGrants>> answers;
  int calls = 0;

  asio::awaitable<std::optional<ChannelGrants>> get_channel_grants() override {
    ++calls;
    if (answers.empty()) co_return std::nullopt;
    // Uses calls - 1 as the index, capped at the last answer. With two answers, call 1 gets
    // answers[0], and calls 2, 3 and later all get answers[1].
    co_return answers[std::min<std::size_t>(calls - 1, answers.size() - 1)];
  }
};

// Builds a grant that points at the server's URL for "/program" under
// program_channel_name(program). The type defaults to the program log channel, so tests can pass
// another type to trigger the unknown-type error.
ChannelGrant grant(const ChannelServer& server, const std::string& program, const std::string& type = "program-log-channel") {
  return ChannelGrant{server.url("/" + program), program_channel_name(program), {type, program}};
}

// Waits (in short steps) until `ready` holds or `limit` has passed.
template <typename Ready>
asio::awaitable<bool> eventually(Ready ready, std::chrono::milliseconds limit = 5000ms) {
  // Checks ready before checking the deadline, so a condition that already holds returns true at
  // once. After that it polls every 2ms.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > deadline) co_return false;
    co_await agent::sync::sleep_for(2ms);
  }
  co_return true;
}

// Waits until the manager holds `count` channels.
asio::awaitable<bool> until_managed(const ChannelManager& m, std::size_t count, std::chrono::milliseconds limit = 5000ms) {
  // Takes the map lock for each check and drops it before sleeping, so the manager's tasks can
  // change the map between checks.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while ((co_await m.sockets()->lock())->size() != count) {
    if (std::chrono::steady_clock::now() > deadline) co_return false;
    co_await agent::sync::sleep_for(2ms);
  }
  co_return true;
}

// Fixture: each test gets its own io_context, scripted grants, temporary positions directory and
// refresh flag. Debug logging is on so tests can match debug lines on standard error.
class ChannelManagerTest : public testing::Test {
 protected:
  void SetUp() override {
    options_.positions_dir = positions_dir_;
    // One-hour periods keep the keep-alive and re-sync from running again during a test unless the
    // test shortens them.
    options_.timings.resync_period = 1h;  // the first run only, unless a test wants more
    options_.timings.keep_alive_wait = 1h;
    options_.timings.inbound_pause = 1ms;
    options_.timings.chunk_pause = 1ms;
    // The refresh flag starts true; tests check whether adding a channel cleared it.
    refresh_ = std::make_shared<agent::RefreshProgramLogs>(true);
    agent::log::set_threshold(agent::log::Level::Debug);
  }
  void TearDown() override {
    // The tasks left on io_ may be in a positions file's load or save on the blocking pool.
    test_support::finish_blocking_calls();
    agent::log::set_threshold(agent::log::Level::Info);
  }

  // Builds a new manager from the current options_, so a test must change options_ before calling
  // this.
  ChannelManager manager() { return ChannelManager(grants_, options_); }
  // Runs a short coroutine on io_ until it is done, to read the map size under its lock from plain
  // test code.
  std::size_t managed(const ChannelManager& m) {
    std::size_t count = 0;
    run_until_done(io_, [&]() -> asio::awaitable<void> { count = (co_await m.sockets()->lock())->size(); }());
    return count;
  }
  bool refresh_value() {
    bool value = false;
    run_until_done(io_, [&]() -> asio::awaitable<void> { value = co_await refresh_->load(); }());
    return value;
  }
  // Loads synchronously from the fixture's directory. A failed load marks the test failed but
  // still returns empty positions, so the following checks can run.
  LogPositions positions_of(const std::string& program) {
    auto loaded = LogPositions::load(program, positions_dir_);
    EXPECT_TRUE(loaded);
    return loaded ? *loaded : LogPositions();
  }

  asio::io_context io_;
  std::shared_ptr<ScriptedGrants> grants_ = std::make_shared<ScriptedGrants>();
  ChannelOptions options_;
  const test_support::TempDir temp_{"channels"};
  // temp_ is declared before this member, so the directory exists when the path is built from it.
  const fs::path positions_dir_ = temp_.path() / "log_positions";
  agent::SharedRefreshProgramLogs refresh_;
};

}  // namespace

// An empty grant list is a success that manages nothing and leaves the flag true. Three or more
// grant calls within the limit show the re-sync looping on its 10ms period.
TEST_F(ChannelManagerTest, InitializeWithNoGrantsStartsTheTasksAndManagesNothing) {
  grants_->answers = {ChannelGrants{}};
  options_.timings.resync_period = 10ms;
  auto m = manager();
  run_until_done(io_, [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await m.initialize(refresh_));
    EXPECT_TRUE(co_await eventually([&] { return grants_->calls >= 3; }));  // the re-sync runs
  }());
  EXPECT_EQ(managed(m), 0u);
  EXPECT_TRUE(refresh_value());
}

// The second grant has an unknown type. Initialize stops there with that type as the detail, so p1
// is open but p3 never is. The flag ends false because p1 was added.
TEST_F(ChannelManagerTest, InitializeStopsAtAGrantOfAnotherTypeAndStillStartsTheTasks) {
  ChannelServer server(io_);
  grants_->answers = {ChannelGrants{grant(server, "p1"), grant(server, "p2", "other"), grant(server, "p3")}};
  options_.timings.resync_period = 10ms;
  auto m = manager();
  run_until_done(io_, [&]() -> asio::awaitable<void> {
    const auto initialized = co_await m.initialize(refresh_);
    EXPECT_FALSE(initialized);
    if (initialized) co_return;
    EXPECT_EQ(initialized.error().kind, "UnknownWebSocketTypeReturned");
    EXPECT_EQ(initialized.error().detail, "other");
    // A device that boots offline must pick its grants up later: the re-sync runs anyway.
    EXPECT_TRUE(co_await eventually([&] { return grants_->calls >= 3; }));
  }());
  EXPECT_EQ(managed(m), 1u);
  ASSERT_EQ(server.connections().size(), 1u);
  EXPECT_EQ(server.connections()[0]->target, "/p1");
  EXPECT_FALSE(refresh_value());
}

// No answer at all makes initialize fail with the NoGrants message, and the flag is left
// untouched.
TEST_F(ChannelManagerTest, InitializeWithoutAnAnswerFailsWithNoGrants) {
  auto m = manager();
  run_until_done(io_, [&]() -> asio::awaitable<void> {
    const auto initialized = co_await m.initialize(refresh_);
    EXPECT_FALSE(initialized);
    if (initialized) co_return;
    EXPECT_EQ(initialized.error().message,
              "No channel grants: Failed to retrieve channel grants during initialisation. The API returned no data.");
  }());
  EXPECT_TRUE(refresh_value());
}

// The first update opens p1. The second sees p1 again, p2 twice and p3: it opens only p2 and p3,
// logs each once and clears the flag. The third gives p1 an unreachable URL; channels are known by
// name, so nothing changes, nothing is logged and the flag stays true.
TEST_F(ChannelManagerTest, UpdateAddsOnlyNewNamesAndClearsTheFlagForEach) {
  ChannelServer server(io_);
  auto m = manager();
  grants_->answers = {ChannelGrants{grant(server, "p1")},
                      ChannelGrants{grant(server, "p1"), grant(server, "p2"), grant(server, "p3"), grant(server, "p2")},
                      ChannelGrants{ChannelGrant{"ws://127.0.0.1:1/moved", program_channel_name("p1"), {"program-log-channel", "p1"}}}};
  std::string second_log, third_log;
  run_until_done(io_, [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await m.update_managed_channels(refresh_));
    co_await refresh_->store(true);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(co_await m.update_managed_channels(refresh_));
    second_log = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(co_await refresh_->load());
    co_await refresh_->store(true);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(co_await m.update_managed_channels(refresh_));  // a known name with a new URL
    third_log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(co_await refresh_->load());
  }());
  EXPECT_EQ(managed(m), 3u);
  EXPECT_EQ(server.connections().size(), 3u);
  // Counts how many times the discovery line for one program appears in the second update's log.
  const auto lines = [&](const std::string& program) {
    const std::string line = "INFO: New channel with name " + program_channel_name(program) +
                             " discovered. Adding to managed list.";
    std::size_t n = 0;
    for (auto at = second_log.find(line); at != std::string::npos; at = second_log.find(line, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(lines("p2"), 1u);  // granted twice, opened once
  EXPECT_EQ(lines("p3"), 1u);
  // p1 was already managed, so the second update never mentions it.
  EXPECT_EQ(second_log.find("program-log-channel-p1"), std::string::npos);
  EXPECT_EQ(third_log, "");
}

// The grant points at a loopback port the test expects to be unreachable. The update fails with
// WebSocketConnErr, adds nothing and leaves the flag true.
TEST_F(ChannelManagerTest, AChannelThatCannotBeOpenedIsAConnectionError) {
  grants_->answers = {ChannelGrants{ChannelGrant{"ws://127.0.0.1:1/x", "program-log-channel-p1", {"program-log-channel", "p1"}}}};
  auto m = manager();
  run_until_done(io_, [&]() -> asio::awaitable<void> {
    const auto updated = co_await m.update_managed_channels(refresh_);
    EXPECT_FALSE(updated);
    if (updated) co_return;
    EXPECT_EQ(updated.error().kind, "WebSocketConnErr");
    EXPECT_TRUE(updated.error().message.starts_with("WebSocket connection failed: ")) << updated.error().message;
  }());
  EXPECT_EQ(managed(m), 0u);
  EXPECT_TRUE(refresh_value());
}

namespace {

// A channel endpoint whose opening handshake never succeeds: it answers none, or it answers
// with an accept key that is not the one for the client's key.
class BadUpgradeServer {
 public:
  enum class Mode { Stalled, WrongAcceptKey };
  // Binds to an ephemeral loopback port and starts accepting at once on the given context.
  BadUpgradeServer(asio::io_context& io, Mode mode) : acceptor_(io, {asio::ip::make_address("127.0.0.1"), 0}) {
    asio::co_spawn(io, serve(mode), asio::detached);
  }
  std::string url() const { return "ws://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/bad"; }
  // True once any connection has been accepted.
  bool reached() const { return !held_.empty(); }
  // Ends the held connections: a stalled handshake then fails.
  void hang_up() { held_.clear(); }

 private:
  // Each accepted socket is kept in held_ so the connection stays open. Stalled never reads or
  // writes. WrongAcceptKey reads one chunk of the request and answers 101 with an accept value
  // that cannot match the client's key. The loop ends only when accept fails.
  asio::awaitable<void> serve(Mode mode) {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      auto held = std::make_shared<asio::ip::tcp::socket>(std::move(socket));
      held_.push_back(held);
      if (mode == Mode::WrongAcceptKey) {
        // A single read of up to 4096 bytes is taken as the whole request; its content is never
        // looked at.
        std::string request(4096, '\0');
        co_await held->async_read_some(asio::buffer(request), asio::as_tuple(asio::use_awaitable));
        static constexpr std::string_view answer =
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: bm90IHRoZSBrZXk=\r\n\r\n";
        co_await asio::async_write(*held, asio::buffer(answer), asio::as_tuple(asio::use_awaitable));
      }
    }
  }

  asio::ip::tcp::acceptor acceptor_;
  // The vector owns the sockets, so clearing it in hang_up closes them.
  std::vector<std::shared_ptr<asio::ip::tcp::socket>> held_;
};

}  // namespace

// A grant whose channel cannot be opened, granted first, holds up none of the grants after it:
// they are opened side by side and join the map while it is still being tried, and its own
// failure is the outcome.
TEST_F(ChannelManagerTest, AChannelThatCannotBeOpenedDelaysNoOther) {
  options_.timings.connect_timeout = 1h;  // a stalled handshake ends only when the test hangs up
  // Each mode runs with a fresh context, servers, manager and refresh flag, so the two passes
  // share nothing.
  for (const auto mode : {BadUpgradeServer::Mode::Stalled, BadUpgradeServer::Mode::WrongAcceptKey}) {
    const bool stalled = mode == BadUpgradeServer::Mode::Stalled;
    SCOPED_TRACE(stalled ? "stalled" : "wrong accept key");
    refresh_ = std::make_shared<agent::RefreshProgramLogs>(true);
    asio::io_context io;
    ChannelServer server(io);
    BadUpgradeServer bad(io, mode);
    grants_->answers = {ChannelGrants{ChannelGrant{bad.url(), program_channel_name("p1"), {"program-log-channel", "p1"}},
                                      grant(server, "p2"), grant(server, "p3")}};
    auto m = manager();
    std::optional<agent::Status> updated;
    std::string log;
    testing::internal::CaptureStderr();
    run_until_done(io, [&]() -> asio::awaitable<void> {
      // The update runs as its own coroutine so the test can watch p2 and p3 join while p1 is
      // still pending. Its completion stores the outcome into updated.
      asio::co_spawn(co_await asio::this_coro::executor, test_support::optional_result(m.update_managed_channels(refresh_)),
                     [&](std::exception_ptr, std::optional<agent::Status> outcome) { updated = std::move(outcome); });
      EXPECT_TRUE(co_await until_managed(m, 2));
      if (stalled) {
        EXPECT_TRUE(bad.reached());
        EXPECT_FALSE(updated);  // still trying p1
        bad.hang_up();
      }
      EXPECT_TRUE(co_await eventually([&] { return updated.has_value(); }));
      // The flag is cleared because p2 and p3 were added, even though the update as a whole fails.
      EXPECT_FALSE(co_await refresh_->load());
      const auto map = co_await m.sockets()->lock();
      EXPECT_TRUE(map->contains(program_channel_name("p2")) && map->contains(program_channel_name("p3")));
      EXPECT_EQ(map->size(), 2u);
    }());
    log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(updated);
    EXPECT_FALSE(*updated);
    if (!*updated) {
      EXPECT_EQ(updated->error().kind, "WebSocketConnErr");
    }
    EXPECT_EQ(server.connections().size(), 2u);
    // The discovery lines follow grant order p1, p2, p3, even though p1's connection never
    // completes.
    const auto p1 = log.find("New channel with name program-log-channel-p1 discovered.");
    const auto p2 = log.find("New channel with name program-log-channel-p2 discovered.");
    const auto p3 = log.find("New channel with name program-log-channel-p3 discovered.");
    EXPECT_TRUE(p1 < p2 && p2 < p3 && p3 != std::string::npos) << log;
  }
}

// The 200ms connect timeout bounds a handshake the server never answers. Without it the update
// would wait for a hang-up that never comes here; the 5s check leaves room for slow machines.
TEST_F(ChannelManagerTest, EachConnectionAttemptHasItsOwnBound) {
  options_.timings.connect_timeout = 200ms;
  BadUpgradeServer bad(io_, BadUpgradeServer::Mode::Stalled);
  grants_->answers = {ChannelGrants{ChannelGrant{bad.url(), program_channel_name("p1"), {"program-log-channel", "p1"}}}};
  auto m = manager();
  run_until_done(io_, [&]() -> asio::awaitable<void> {
    const auto began = std::chrono::steady_clock::now();
    const auto updated = co_await m.update_managed_channels(refresh_);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
    EXPECT_FALSE(updated);
    if (!updated) {
      EXPECT_EQ(updated.error().kind, "WebSocketConnErr");
    }
  }());
  EXPECT_TRUE(bad.reached());
  EXPECT_EQ(managed(m), 0u);
}

// Sends 250 frames to one channel with a 40ms pause after each chunk. The test expects three
// chunks, so at least two pauses, 80ms, fall inside the call.
TEST_F(ChannelManagerTest, BatchesGoOutInOrderInChunksWithAPauseAfterEach) {
  ChannelServer server(io_);
  grants_->answers = {ChannelGrants{grant(server, "p1")}};
  options_.timings.chunk_pause = 40ms;
  auto m = manager();
  std::string log;
  std::chrono::steady_clock::duration took{};
  run_until_done(io_, [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await m.update_managed_channels(refresh_));
    std::vector<std::string> frames;
    for (int i = 0; i < 250; ++i) frames.push_back("frame " + std::to_string(i));
    testing::internal::CaptureStderr();
    const auto began = std::chrono::steady_clock::now();
    // Arguments of co_await are named: g++ 12 may destroy temporaries there twice.
    std::string p1 = "p1", p2 = "p2";
    EXPECT_TRUE(co_await m.send_program_batch_logs(p1, frames));
    took = std::chrono::steady_clock::now() - began;
    std::vector<std::string> none, one{"x"};
    // An empty batch still succeeds and logs a count of 0.
    EXPECT_TRUE(co_await m.send_program_batch_logs(p1, none));
    log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(co_await eventually([&] { return server.all_texts().size() == 250; }));
    // The unmanaged program is tried only after all 250 frames have arrived, and fails with the
    // NoChannelFound message.
    const auto missing = co_await m.send_program_batch_logs(p2, one);
    EXPECT_EQ(missing.error().message, "No channel found for the given parameter: p2");
  }());
  const auto texts = server.all_texts();
  ASSERT_EQ(texts.size(), 250u);
  for (int i = 0; i < 250; ++i) EXPECT_EQ(texts[i], "frame " + std::to_string(i));
  EXPECT_GE(took, 80ms);  // three chunks, a pause between two (the last one is the caller's)
  EXPECT_NE(log.find("DEBUG: Sent 250 logs for batching."), std::string::npos);
  EXPECT_NE(log.find("DEBUG: Sent 0 logs for batching."), std::string::npos);
}

// With no channel for p1 the send fails, yet the record's time is saved as p1's resume point in
// the positions file. The expected value is that time in microseconds.
TEST_F(ChannelManagerTest, AnUndeliveredSingleRecordMovesTheResumePointToItsTime) {
  auto m = manager();
  run_until_done(io_, [&]() -> asio::awaitable<void> {
    std::string p1 = "p1", text = "marker", time = "2024-05-01T10:00:01.5Z";
    const auto sent = co_await m.send_program_log(p1, text, time);
    EXPECT_FALSE(sent);
    if (sent) co_return;
    EXPECT_EQ(sent.error().message, "No channel found for the given parameter: p1");
  }());
  EXPECT_EQ(positions_of("p1").get_timestamp("p1"), std::optional<std::string>("1714557541500000"));
}

// A line without a space, and a line for an unmanaged program, are both accepted and send nothing.
// A line with a time prefix is sent as a payload of its time and the rest of the text. A batch for
// a program without a channel returns NoChannel at once instead of waiting its one-hour pause.
TEST_F(ChannelManagerTest, SendersFindTheProgramsChannelAndSkipUnmanagedOnes) {
  ChannelServer server(io_);
  grants_->answers = {ChannelGrants{grant(server, "p1")}};
  auto m = manager();
  // The free senders reach the manager through this guarded handle; sending to p1 through it after
  // the update shows they see the channels m opened.
  auto shared = std::make_shared<agent::sync::AsyncGuarded<ChannelManager>>(m);
  run_until_done(io_, [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await m.update_managed_channels(refresh_));
    std::string p1 = "p1", p2 = "p2", no_space = "no-space-here", unmanaged = "2024-05-01T10:00:00Z marker",
                line = "2024-05-01T10:00:00Z Deployment done. ok";
    EXPECT_TRUE(co_await send_log(p1, no_space, shared, 0ms));
    EXPECT_TRUE(co_await send_log(p2, unmanaged, shared, 0ms));
    EXPECT_TRUE(co_await send_log(p1, line, shared, 0ms));
    Batch batch{{*create_payload("a", "1970-01-01T00:00:01Z"), "a", "1970-01-01T00:00:01Z"}};
    const auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(co_await send_batch_logs(p2, batch, shared, 1h), BatchOutcome::NoChannel);
    EXPECT_LT(std::chrono::steady_clock::now() - began, 1s);
    EXPECT_EQ(co_await send_batch_logs(p1, batch, shared, 1ms), BatchOutcome::Delivered);
    EXPECT_TRUE(co_await eventually([&] { return server.all_texts().size() == 2; }));
  }());
  const auto texts = server.all_texts();
  ASSERT_EQ(texts.size(), 2u);
  // Only the timed line and the batch arrive, in that order. The payload text is what follows the
  // first space.
  EXPECT_EQ(texts[0], *create_payload("Deployment done. ok", "2024-05-01T10:00:00Z"));
  EXPECT_EQ(texts[1], *create_payload("a", "1970-01-01T00:00:01Z"));
}

TEST_F(ChannelManagerTest, ADeliveredBatchIsReportedBeforeThePauseThatFollowsIt) {
  ChannelServer server(io_);
  grants_->answers = {ChannelGrants{grant(server, "p1")}};
  auto m = manager();
  auto shared = std::make_shared<agent::sync::AsyncGuarded<ChannelManager>>(m);
  int delivered = 0;
  const auto count_delivery = [&]() -> asio::awaitable<void> {
    ++delivered;
    co_return;
  };
  run_until_done(io_, [&]() -> asio::awaitable<void> {
    using namespace asio::experimental::awaitable_operators;
    EXPECT_TRUE(co_await m.update_managed_channels(refresh_));
    std::string p1 = "p1", p2 = "p2";
    Batch batch{{*create_payload("a", "1970-01-01T00:00:01Z"), "a", "1970-01-01T00:00:01Z"}};
    // Given up during the pause, as the log supervisor gives up a follower: the batch went out,
    // and the follower must still move its resume point past it.
    co_await (send_batch_logs(p1, batch, shared, 1h, count_delivery) || agent::sync::sleep_for(300ms));
    EXPECT_EQ(delivered, 1);
    EXPECT_TRUE(co_await eventually([&] { return server.all_texts().size() == 1; }));
    // A batch with no channel never calls the delivery callback.
    EXPECT_EQ(co_await send_batch_logs(p2, batch, shared, 0ms, count_delivery), BatchOutcome::NoChannel);
    EXPECT_EQ(delivered, 1);
  }());
}

// Against a server that never answers, each keep-alive pass adds a ping in flight. The test
// expects two re-positionings, a debug table showing 2 pings in flight, and removal once three
// pings go unanswered. The positions file is left with refresh_tailing set.
TEST_F(ChannelManagerTest, ASilentChannelIsFrozenTwiceThenRemovedOnTheFourthPass) {
  ChannelServer server(io_, ChannelServer::Mode::Silent);
  grants_->answers = {ChannelGrants{grant(server, "p1")}};
  options_.timings.keep_alive_wait = 30ms;
  options_.timings.reposition_pause = 20ms;
  auto m = manager();
  std::string log;
  run_until_done(io_, [&]() -> asio::awaitable<void> {
    testing::internal::CaptureStderr();
    EXPECT_TRUE(co_await m.initialize(refresh_));
    const bool removed = co_await until_managed(m, 0);
    log = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(removed);
  }());
  EXPECT_TRUE(positions_of("p1").refresh_tailing);
  std::size_t repositions = 0;
  for (std::size_t at = log.find("Instructed to re-position the logs for program_id p1"); at != std::string::npos;
       at = log.find("Instructed to re-position the logs for program_id p1", at + 1)) {
    ++repositions;
  }
  EXPECT_EQ(repositions, 2u);
  EXPECT_NE(log.find("DEBUG: Channel 'program-log-channel-p1' failed to respond after 3 pings. Removing it."),
            std::string::npos);
  EXPECT_NE(log.find("| program-log-channel-p1 | 2 "), std::string::npos) << log;
}

// The server answers, so after eight pings the channel is still managed, nothing is re-positioned,
// no row with 2 pings appears and no positions file is written.
TEST_F(ChannelManagerTest, AnAnsweringChannelStaysAndIsNeverFrozen) {
  ChannelServer server(io_);
  grants_->answers = {ChannelGrants{grant(server, "p1")}};
  options_.timings.keep_alive_wait = 20ms;
  auto m = manager();
  std::string log;
  run_until_done(io_, [&]() -> asio::awaitable<void> {
    testing::internal::CaptureStderr();
    EXPECT_TRUE(co_await m.initialize(refresh_));
    EXPECT_TRUE(co_await eventually([&] { return !server.connections().empty() && server.connections()[0]->pings >= 8; }));
    log = testing::internal::GetCapturedStderr();
  }());
  EXPECT_EQ(managed(m), 1u);
  EXPECT_EQ(log.find("Instructed to re-position"), std::string::npos);
  EXPECT_EQ(log.find("| program-log-channel-p1 | 2 "), std::string::npos);
  EXPECT_FALSE(fs::exists(positions_dir_ / "p1.json"));
}

// The channel outlives eight pings counted at the server, far past the four passes that remove a
// silent one, and no second connection is made.
TEST_F(ChannelManagerTest, ACloudThatOnlyPingsKeepsItsChannel) {
  ChannelServer server(io_, ChannelServer::Mode::PingsOnly);
  grants_->answers = {ChannelGrants{grant(server, "p1")}};
  options_.timings.keep_alive_wait = 40ms;
  options_.timings.reposition_pause = 20ms;
  auto m = manager();
  run_until_done(io_, [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await m.initialize(refresh_));
    // Eight keep-alive passes; a channel taken for silent would be gone after four.
    EXPECT_TRUE(co_await eventually([&] { return !server.connections().empty() && server.connections()[0]->pings >= 8; }));
  }());
  EXPECT_EQ(managed(m), 1u);
  EXPECT_EQ(server.connections().size(), 1u);
}

// A frozen position is saved before start. The binary frame is logged as unsupported. The text
// frame then clears refresh_tailing and leaves the stored timestamp unchanged.
TEST_F(ChannelManagerTest, ATextFrameReleasesTheFrozenPositionAndABinaryOneIsUnsupported) {
  ChannelServer server(io_);
  grants_->answers = {ChannelGrants{grant(server, "p1")}};
  LogPositions frozen;
  frozen.set_position("p1", {"1714557541500000"});
  frozen.refresh_tailing = true;
  ASSERT_TRUE(frozen.save("p1", positions_dir_));
  auto m = manager();
  std::string log;
  run_until_done(io_, [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await m.initialize(refresh_));
    testing::internal::CaptureStderr();
    std::string binary = "\x01binary", text = "anything";
    co_await server.send(0, binary, /*text=*/false);
    co_await server.send(0, text);
    EXPECT_TRUE(co_await eventually([&] {
      auto loaded = LogPositions::load("p1", positions_dir_);
      return loaded && !loaded->refresh_tailing;
    }));
    log = testing::internal::GetCapturedStderr();
  }());
  EXPECT_EQ(positions_of("p1").get_timestamp("p1"), std::optional<std::string>("1714557541500000"));
  EXPECT_NE(log.find("DEBUG: Unsupported message type received on channel program-log-channel-p1."), std::string::npos);
}

// The inbound task waits for a frame on any channel rather than passing over them on a period:
// with a pause between passes of an hour, a text frame still releases its frozen channel at once,
// beside a channel that sends nothing.
TEST_F(ChannelManagerTest, ATextFrameOnAFrozenChannelReleasesItAsItArrives) {
  options_.timings.inbound_pause = 1h;
  ChannelServer server(io_);
  // The quiet channel is granted first, so with an hour between passes, waiting on the channels in
  // turn would never reach p1 in time.
  grants_->answers = {ChannelGrants{grant(server, "quiet"), grant(server, "p1")}};
  LogPositions frozen;
  frozen.set_position("p1", {"1714557541500000"});
  frozen.refresh_tailing = true;
  ASSERT_TRUE(frozen.save("p1", positions_dir_));
  auto m = manager();
  run_until_done(io_, [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await m.initialize(refresh_));
    EXPECT_TRUE(co_await eventually([&] { return server.connections().size() == 2; }));
    for (std::size_t i = 0; i < server.connections().size(); ++i) {
      if (server.connections()[i]->target == "/p1") co_await server.send(i, "anything");
    }
    EXPECT_TRUE(co_await eventually([&] {
      auto loaded = LogPositions::load("p1", positions_dir_);
      return loaded && !loaded->refresh_tailing;
    }));
  }());
  EXPECT_EQ(positions_of("p1").get_timestamp("p1"), std::optional<std::string>("1714557541500000"));
  // The quiet channel is never frozen, so it never gets a positions file.
  EXPECT_FALSE(fs::exists(positions_dir_ / "quiet.json"));
}

// The server closes the first connection. Within its 30ms period the re-sync opens a second one,
// the map holds one channel again and the flag is cleared by the re-add.
TEST_F(ChannelManagerTest, TheReSyncBringsBackAChannelWhoseConnectionEnded) {
  ChannelServer server(io_);
  grants_->answers = {ChannelGrants{grant(server, "p1")}};
  options_.timings.keep_alive_wait = 20ms;
  options_.timings.resync_period = 30ms;
  auto m = manager();
  run_until_done(io_, [&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await m.initialize(refresh_));
    co_await refresh_->store(true);
    auto first = server.connections().at(0)->ws;
    co_await first->async_close(boost::beast::websocket::close_code::normal, asio::as_tuple(asio::use_awaitable));
    EXPECT_TRUE(co_await eventually([&] { return server.connections().size() >= 2; }));
    EXPECT_TRUE(co_await until_managed(m, 1));
    EXPECT_FALSE(co_await refresh_->load());
  }());
}

namespace {

// The deployment marker's send, which holds the map while it waits for the channel's socket.
asio::awaitable<void> send_marker(ChannelManager& manager, std::string program, bool& done) {
  std::string text = "marker", time = "2024-05-01T10:00:00Z";
  co_await manager.send_program_log(std::move(program), std::move(text), std::move(time));
  done = true;
}

}  // namespace

// The keep-alive removes a channel while a single record waits for that channel's socket,
// holding the map. The interleaving is forced: the test holds the socket, as the inbound pass
// does for up to its window, and knows the keep-alive waits behind it because the keep-alive
// hands it the socket of the channel before, whose re-positioning pause it has just ended.
TEST_F(ChannelManagerTest, RemovingAChannelWhileARecordWaitsForItsSocketBlocksNeither) {
  agent::log::set_threshold(agent::log::Level::Info);  // the debug table would lock the sockets first
  options_.timings.keep_alive_wait = 1ms;
  options_.timings.reposition_pause = 100ms;
  for (const bool connection_ended : {false, true}) {  // else three pings were left unanswered
    const char* name = connection_ended ? "ended" : "silent";
    SCOPED_TRACE(name);
    // Each pass gets its own positions directory, so a.json left by the first pass cannot satisfy
    // the second pass's wait.
    options_.positions_dir = temp_.path() / name;
    // Left undestroyed when the tasks deadlock: their frames would then release each other's locks.
    auto io = std::make_unique<asio::io_context>();
    ChannelServer server(*io);
    grants_->answers = {ChannelGrants{grant(server, "a"), grant(server, "b")}};
    auto m = manager();
    bool marker_done = false;
    run_until_done(*io, [&]() -> asio::awaitable<void> {
      EXPECT_TRUE(co_await m.update_managed_channels(refresh_));
      // Both shared channels are copied out under the map lock, and the lock is released before
      // any socket lock is taken.
      SharedChannel a, b;
      {
        auto map = co_await m.sockets()->lock();
        a = map->at(program_channel_name("a"));  // before b in the map's order
        b = map->at(program_channel_name("b"));
      }
      // Closing b from the server side gives the "ended" pass; the "silent" pass instead fills b's
      // pings in flight below.
      if (connection_ended) {
        EXPECT_TRUE(co_await eventually([&] { return server.connections().size() == 2; }));
        for (const auto& connection : server.connections()) {
          if (connection->target != "/b") continue;
          co_await connection->ws->async_close(boost::beast::websocket::close_code::normal,
                                               asio::as_tuple(asio::use_awaitable));
        }
      }
      (co_await a->socket.lock())->pings_in_flight = 1;  // a's ping goes out, then a's pause
      // Holding b's socket stops the keep-alive when it reaches b. In the silent pass b is set to
      // the maximum pings in flight, so the keep-alive then removes it.
      auto held_b = std::make_optional(co_await b->socket.lock());
      if (!connection_ended) (*held_b)->pings_in_flight = MAX_PINGS_IN_FLIGHT;

      const auto executor = co_await asio::this_coro::executor;
      // Ended with the case: its file work runs on the blocking pool, which must not outlive `io`.
      asio::cancellation_signal stop_keep_alive;
      bool keep_alive_ended = false;
      // The keep-alive runs with a cancellation slot the test fires at the end; its completion
      // sets keep_alive_ended.
      asio::co_spawn(executor, handle_keep_alives(m.sockets(), std::make_shared<const ChannelOptions>(options_)),
                     asio::bind_cancellation_slot(stop_keep_alive.slot(),
                                                  [&](std::exception_ptr) { keep_alive_ended = true; }));
      // a's position is frozen under a's socket lock, just before the pause.
      EXPECT_TRUE(co_await eventually([&] { return fs::exists(options_.positions_dir / "a.json"); }));
      { auto held_a = co_await a->socket.lock(); }
      // The marker targets b, so it takes the map and then waits for b's socket.
      agent::spawn_detached(executor, send_marker(m, "b", marker_done), "marker");
      co_await asio::post(executor, asio::use_awaitable);  // the marker takes the map and waits for b's socket
      // Releasing b lets both waiters move on. The case passes only if the marker finishes and b
      // is removed, leaving a.
      held_b.reset();
      EXPECT_TRUE(co_await eventually([&] { return marker_done; }));
      if (!marker_done) co_return;  // the map stays locked for good
      EXPECT_TRUE(co_await until_managed(m, 1));
      EXPECT_TRUE((co_await m.sockets()->lock())->contains(program_channel_name("a")));
      // The keep-alive is cancelled, and its end awaited, before the context is destroyed.
      stop_keep_alive.emit(asio::cancellation_type::all);
      EXPECT_TRUE(co_await eventually([&] { return keep_alive_ended; }));
    }());
    // After a deadlock the context is leaked and the remaining pass is skipped.
    if (!marker_done) {
      (void)io.release();
      return;
    }
  }
}

// The first column is as wide as the longest channel name or the header. Each channel gets one
// row, and an empty list gives only the header and borders.
TEST(ChannelTasks, PingsTableHasAHeaderAndARowPerChannel) {
  EXPECT_EQ(pings_table({}),
            "+---------+-----------------+\n"
            "| Channel | Pings in flight |\n"
            "+---------+-----------------+\n"
            "+---------+-----------------+");
  EXPECT_EQ(pings_table({{"program-log-channel-a", 0}, {"b", 12}}),
            "+-----------------------+-----------------+\n"
            "| Channel               | Pings in flight |\n"
            "+-----------------------+-----------------+\n"
            "| program-log-channel-a | 0               |\n"
            "| b                     | 12              |\n"
            "+-----------------------+-----------------+");
}
