// The XMPP client's own error codes and the Error value its operations return.
#pragma once

#include <string>
#include <system_error>

namespace fleetsim::xmpp {

// Outcomes of the client that are not system or Asio errors.
enum class errc {
  invalid_jid = 1,
  empty_password,
  connect_timeout,
  setup_timeout,
  unencrypted_refused,  // STARTTLS not offered and clear-text login not allowed
  starttls_failed,      // the server answered <starttls/> with <failure/>
  tls_failed,           // handshake, certificate check or record layer
  no_matching_auth,
  auth_failure,
  bind_failure,
  stream_error,        // <stream:error/> from the server
  xml_error,           // the stream is not well-formed or breaks a restriction
  unexpected_element,  // well-formed but not what the protocol step expects
  end_of_stream,       // the server closed the stream or the connection
  not_connected,
  connection_closed,
  send_queue_full,  // more waits to be written than a session may hold
};

const std::error_category& error_category();
std::error_code make_error_code(errc e);

// A failure with its user-facing text. `code` is an `errc` or a system/Asio error.
struct Error {
  std::error_code code;
  std::string text;

  Error() = default;
  Error(std::error_code c, std::string t) : code(c), text(std::move(t)) {}
  Error(errc e, std::string t) : code(make_error_code(e)), text(std::move(t)) {}

  explicit operator bool() const { return static_cast<bool>(code); }
  const std::string& message() const { return text; }
};

}  // namespace fleetsim::xmpp

template <>
struct std::is_error_code_enum<fleetsim::xmpp::errc> : std::true_type {};
