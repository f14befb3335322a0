// A command link text frame: the envelope, its payload, and the acknowledgement it leads to.
#include "control/command_link_codec.hpp"
#include "control/command_text.hpp"
#include "fuzz_check.hpp"
#include "json/strict.hpp"

#include <boost/json/value.hpp>

using namespace agent;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view frame = fuzz::as_text(data, size);
  const auto envelope = control::decode_message_envelope(frame);
  const auto command = control::read_command_frame(frame);
  FUZZ_CHECK(command.ok() == (envelope.ok() && envelope->decode_payload().ok()));
  if (!command) return 0;

  FUZZ_CHECK(command->message_id == envelope->message_id);
  (void)control::command_to_dispatch(command->command_text);
  (void)control::should_acknowledge(command->command_text);
  // The acknowledgement names the message it answers, whatever its id holds.
  const auto ack = json::parse_strict(control::encode_acknowledgement(command->message_id));
  FUZZ_CHECK(ack.ok());
  FUZZ_CHECK(ack->as_object().at("messageId").as_string() == command->message_id);
  return 0;
}
