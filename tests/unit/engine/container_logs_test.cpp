#include <gtest/gtest.h>

#include "engine/container_logs.hpp"

TEST(ContainerLogs, InspectionTellsRunningAndTerminal) {
  const auto running = agent::engine::decode_container_inspection(
      R"({"State":{"Status":"running","Running":true},"Config":{"Tty":false},"Name":"/p1"})");
  ASSERT_TRUE(running);
  EXPECT_TRUE(running->running);
  EXPECT_FALSE(running->tty);
  const auto exited = agent::engine::decode_container_inspection(R"({"State":{"Status":"exited"},"Config":{"Tty":true}})");
  ASSERT_TRUE(exited);
  EXPECT_FALSE(exited->running);
  EXPECT_TRUE(exited->tty);
  const auto restarting = agent::engine::decode_container_inspection(R"({"State":{"Status":"restarting","Running":true}})");
  EXPECT_FALSE(restarting->running);
  EXPECT_FALSE(agent::engine::decode_container_inspection("not json"));
  EXPECT_EQ(agent::engine::container_logs_target("p 1", -60),
            "/v1.53/containers/p%201/logs?follow=true&stdout=true&stderr=true&since=-60&until=0&timestamps=true&tail=all");
}
