#pragma once
// The portal's router: maps a request to its handler by the exact path and turns every
// failure into a reply.
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <span>
#include <string_view>

#include "core/shared_flags.hpp"
#include "portal/admission.hpp"
#include "portal/embedded_files.hpp"
#include "portal/reply.hpp"
#include "portal/request_body.hpp"
#include "portal/request_head.hpp"

namespace agent::portal {

struct Portal {
  SharedConnectionMode connection_mode;
  std::span<const EmbeddedFile> files = embedded_files();
  // Header logo uploads being read, from all connections together.
  std::shared_ptr<InProgressLimit> uploads = std::make_shared<InProgressLimit>(UPLOADS_IN_PROGRESS_LIMIT);
};

// The path of a request target without its query; an absolute URI with an empty path gives "/".
std::string_view request_path(std::string_view target);

// Whether the handler of this request reads its body; the HTTP layer discards the others' bodies.
bool reads_body(const RequestHead& head);

boost::asio::awaitable<Reply> handle_request(const Portal& portal, const RequestHead& head, RequestBody& body);

}  // namespace agent::portal
