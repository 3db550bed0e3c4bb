// The XMPP client's own error codes and the Error value its operations return.
#include "xmpp/error.hpp"

namespace fleetsim::xmpp {
namespace {

// Gives the client's own failures a place in the standard error machinery, so that they travel as
// std::error_code values beside system and Asio ones. A code pairs the enum's number with the
// single category object, and that object turns the number back into text when a message is asked
// for.
class Category : public std::error_category {
 public:
  const char* name() const noexcept override { return "xmpp"; }
  std::string message(int value) const override {
    switch (static_cast<errc>(value)) {
      case errc::invalid_jid: return "invalid account address";
      case errc::empty_password: return "empty password";
      case errc::connect_timeout: return "connect timed out";
      case errc::setup_timeout: return "session set-up timed out";
      case errc::unencrypted_refused: return "refusing to log in without encryption";
      case errc::starttls_failed: return "STARTTLS refused by server";
      case errc::tls_failed: return "TLS failure";
      case errc::no_matching_auth: return "no matching authentication";
      case errc::auth_failure: return "auth failure";
      case errc::bind_failure: return "bind failure";
      case errc::stream_error: return "stream error";
      case errc::xml_error: return "malformed XML stream";
      case errc::unexpected_element: return "unexpected element";
      case errc::end_of_stream: return "unexpected EOF";
      case errc::not_connected: return "not connected";
      case errc::connection_closed: return "connection closed";
      case errc::send_queue_full: return "send queue full";
    }
    // Reached for a number that matches no enumerator, such as 0, since errc starts at 1.
    return "unknown xmpp error";
  }
};

}  // namespace

const std::error_category& error_category() {
  // Error codes compare their category by address, so one shared instance is needed for equal
  // values to match.
  static const Category category;
  return category;
}

std::error_code make_error_code(errc e) { return {static_cast<int>(e), error_category()}; }

}  // namespace fleetsim::xmpp
