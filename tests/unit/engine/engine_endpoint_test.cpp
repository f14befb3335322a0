#include <gtest/gtest.h>

#include "engine/engine_endpoint.hpp"

using agent::engine::EngineEndpoint;
using agent::engine::parse_engine_endpoint;

TEST(EngineEndpoint, DockerHostForms) {
  auto unset = parse_engine_endpoint(nullptr);
  ASSERT_TRUE(unset);
  EXPECT_EQ(unset->path, "/var/run/docker.sock");
  auto empty = parse_engine_endpoint("");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->path, "/var/run/docker.sock");
  auto unix_socket = parse_engine_endpoint("unix:///tmp/engine.sock");
  ASSERT_TRUE(unix_socket);
  EXPECT_EQ(unix_socket->kind, EngineEndpoint::Kind::Unix);
  EXPECT_EQ(unix_socket->path, "/tmp/engine.sock");
  auto tcp = parse_engine_endpoint("tcp://127.0.0.1:2375");
  ASSERT_TRUE(tcp);
  EXPECT_EQ(tcp->kind, EngineEndpoint::Kind::Tcp);
  EXPECT_EQ(tcp->host, "127.0.0.1");
  EXPECT_EQ(tcp->port, "2375");
  auto v6 = parse_engine_endpoint("tcp://[::1]:2375");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->host, "::1");
  for (const char* bad : {"npipe:////./pipe/docker", "tcp://host", "unix://", "/var/run/docker.sock", "tcp://:1"}) {
    EXPECT_FALSE(parse_engine_endpoint(bad)) << bad;
  }
}
