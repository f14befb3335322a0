#pragma once
// Request targets of the container engine API (version 1.53, fixed) and their encodings.
#include <string>
#include <string_view>

namespace agent::engine {

inline constexpr std::string_view ENGINE_API_VERSION = "1.53";

// Every byte but ASCII letters, digits and "-._~" as "%XX", so that any text is one path segment.
std::string encode_path_segment(std::string_view text);

// GET: every container, stopped ones included, without sizes.
std::string container_list_target();
// GET: the running containers, with the engine's default options.
std::string running_container_list_target();
// POST: "start" or "stop" the container with this name.
std::string container_action_target(std::string_view name, std::string_view action);
// DELETE: the container with this name, also when it runs; its anonymous volumes stay.
std::string container_remove_target(std::string_view name);
// POST: pull the image reference, for the engine's own platform.
std::string image_create_target(std::string_view reference);

}  // namespace agent::engine
