// Account creation and removal by in-band registration (XEP-0077) over a short-lived stream.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "xmpp/stanza.hpp"
#include "xmpp/tls_context.hpp"

namespace fleetsim::xmpp {

inline constexpr std::string_view kRegisterNamespace = "jabber:iq:register";
inline constexpr std::string_view kRegisterFeatureNamespace =
    "http://jabber.org/features/iq-register";

// XEP-0077 section 3.1: the request for the registration fields, and the
// registration itself with the two fields every server asks for. The
// password is written as attribute-free character data, escaped.
std::string registration_fields_request(std::string_view id);
std::string registration_request(std::string_view id, std::string_view username,
                                 std::string_view password);
// XEP-0077 section 3.2: the account's own removal, on its authenticated stream.
std::string removal_request(std::string_view id);

// Whether the stream features advertise in-band registration (XEP-0077 section 4).
bool offers_registration(const Element& features);

// What came of one account.
enum class AccountOutcome {
  done,       // registered, logged in, or removed
  exists,     // registration: the account existed already and its password logs in
  refused,    // the server does not allow in-band registration at all
  throttled,  // the server allows it but turns this client away for now
  failed,     // anything else, for this account alone
};

struct AccountResult {
  AccountOutcome outcome = AccountOutcome::failed;
  std::string reason;  // for everything but done and exists; never holds a password
};

// The outcome that an IQ error answer to a registration or removal request
// stands for, by its defined condition (RFC 6120 section 8.3.3), with the
// server's text in the reason: not-allowed, forbidden, service-unavailable,
// feature-not-implemented and registration-required say the server does not
// allow it, resource-constraint and policy-violation that it turns us away
// for now; conflict is `exists` (still to be checked by logging in);
// anything else fails the account. `request` names it in the reason.
AccountResult registration_error(const Element& iq_error, std::string_view request);

struct AccountSettings {
  std::string host;  // TCP host; also the TLS name checked and the stream's domain
  std::uint16_t port = 5222;
  std::string username;  // local part
  std::string password;
  bool allow_unencrypted = false;  // ALLOW_UNENCRYPTED_LOGIN: the same rule as the displays'
  std::chrono::milliseconds connect_timeout{15000};
  std::chrono::milliseconds exchange_timeout{30000};  // everything after the TCP connect
  std::chrono::milliseconds close_timeout{2000};
  // Null: the process-wide default (the system's trusted roots).
  std::shared_ptr<TlsContext> tls;
};

enum class AccountAction {
  register_account,  // XEP-0077 registration; on conflict, a login with the password
  log_in,            // SASL PLAIN only: does the password log in?
  remove_account,    // login, resource binding, then the removal request
};

// One account's exchange on a connection of its own, on `executor`: TCP,
// the stream, STARTTLS whenever offered (with the certificate checked as for
// the displays, and no clear-text password unless allowed), then the
// action; the stream is closed on every path.
asio::awaitable<AccountResult> run_account_action(asio::any_io_executor executor,
                                                  AccountSettings settings, AccountAction action);

}  // namespace fleetsim::xmpp
