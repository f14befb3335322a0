// A command text as the cloud sends it: its type, and the argument of each command.
#include "control/command_link_codec.hpp"
#include "control/command_text.hpp"
#include "control/program_messages.hpp"
#include "fuzz_check.hpp"

using namespace agent;
using control::ParsedCommand;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::as_text(data, size);
  const ParsedCommand parsed = control::parse_command_text(text);
  const auto command = control::command_to_dispatch(text);
  const bool acknowledged = control::should_acknowledge(text);

  // A text that is no command is neither an error nor acknowledged; a malformed one is an error.
  if (parsed.kind == ParsedCommand::Kind::NoStringType) FUZZ_CHECK(command.ok() && !command->has_value() && !acknowledged);
  if (parsed.kind == ParsedCommand::Kind::Malformed) FUZZ_CHECK(!command.ok() && !acknowledged);
  if (parsed.kind != ParsedCommand::Kind::Typed) return 0;

  FUZZ_CHECK(acknowledged == (parsed.type != "request:remove-program"));
  FUZZ_CHECK(command.ok() == control::command_type_from(parsed.type).has_value());
  if (command.ok() && command->has_value()) (void)control::read_program_id((*command)->data);
  (void)control::read_program_id(parsed.data);
  return 0;
}
