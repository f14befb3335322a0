/*
 * Tests the two admission caps. ClientConnections counts places per client address up to a fixed
 * cap. Its admit returns an empty result when the address is full, and otherwise returns a Hold
 * that gives its place back when destroyed. InProgressLimit counts a single pool the same way
 * through try_take and its own Hold. Refusals are logged to stderr once per busy spell of an
 * address, not once per refused attempt.
 */
#include "portal/admission.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace agent::portal {
namespace {
namespace ip = boost::asio::ip;

TEST(ClientConnections, EachAddressHasItsOwnCapAndGetsItsPlacesBack) {
  ClientConnections connections(3);
  const auto busy = ip::make_address("192.0.2.7");
  const auto other = ip::make_address("192.0.2.8");
  std::vector<ClientConnections::Hold> held;
  // The three kept holds fill the cap of three for busy, so the fourth admit comes back empty
  // while the other address is still counted on its own.
  for (int i = 0; i < 3; ++i) held.push_back(*connections.admit(busy));
  EXPECT_FALSE(connections.admit(busy));
  EXPECT_EQ(connections.held_by(busy), 3u);
  auto others = connections.admit(other);
  ASSERT_TRUE(others);
  EXPECT_EQ(connections.held_by(other), 1u);
  held.pop_back();
  EXPECT_EQ(connections.held_by(busy), 2u);
  // The hold returned here is a temporary that dies at the end of the statement, so the count goes
  // from two to three and straight back to two.
  EXPECT_TRUE(connections.admit(busy));  // dropped at once: back to two
  EXPECT_EQ(connections.held_by(busy), 2u);
  held.clear();
  EXPECT_EQ(connections.held_by(busy), 0u);
}

TEST(ClientConnections, ARefusedClientIsLoggedOnceUntilItHoldsNone) {
  ClientConnections connections(1);
  const auto client = ip::make_address("192.0.2.9");
  const auto refusals_logged = [&](int attempts) {
    testing::internal::CaptureStderr();
    for (int i = 0; i < attempts; ++i) EXPECT_FALSE(connections.admit(client));
    const std::string log = testing::internal::GetCapturedStderr();
    std::size_t lines = 0;
    // The first search needs the whole message with the address and count, and later searches only
    // need its prefix. A second refusal line of any form is therefore still counted.
    for (std::size_t at = log.find("Closing further connections from 192.0.2.9: it holds 1 already");
         at != std::string::npos; at = log.find("Closing further", at + 1)) {
      ++lines;
    }
    return lines;
  };
  {
    auto only = connections.admit(client);
    ASSERT_TRUE(only);
    // Five refused attempts during one busy spell produce a single log line.
    EXPECT_EQ(refusals_logged(5), 1u);
  }
  // Dropping only leaves the client with no places, so the next refusal after this admit is logged
  // again.
  auto again = connections.admit(client);
  ASSERT_TRUE(again);
  EXPECT_EQ(refusals_logged(1), 1u);
}

TEST(InProgressLimit, TakesUpToItsCapAndGivesBackOnDrop) {
  InProgressLimit limit(2);
  {
    auto first = limit.try_take();
    auto second = limit.try_take();
    ASSERT_TRUE(first && second);
    EXPECT_FALSE(limit.try_take());
    EXPECT_EQ(limit.taken(), 2u);
    // Moving the hold out leaves first holding a moved-from hold, so reset destroys it without
    // freeing a place. The place stays taken until moved goes out of scope.
    auto moved = std::move(*first);
    first.reset();
    EXPECT_EQ(limit.taken(), 2u);  // a moved-from hold gives back nothing
  }
  EXPECT_EQ(limit.taken(), 0u);
  EXPECT_TRUE(limit.try_take());
}

}  // namespace
}  // namespace agent::portal
