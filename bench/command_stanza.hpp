// The command stanza the benchmarks feed a display: what ejabberd delivers
// for one command of bench/loadgen, and the stream header before it.
#pragma once

#include <string_view>

namespace fleetsim::bench {

constexpr std::string_view kStanza =
    "<message xml:lang='en' to='display-000042@localhost' "
    "from='bench-control-0@localhost/361101133857437490089477' type='normal'>"
    "<body>{\"api_version\":1,\"message_id\":\"bench-4242\",\"commands\":[{\"params\":"
    "{\"message\":\"status\",\"player_id\":\"p4242\"},\"uuid\":\"bench-uuid-4242\","
    "\"name\":\"status\"}]}</body></message>";
constexpr std::string_view kHeader =
    "<?xml version='1.0'?><stream:stream xmlns='jabber:client' "
    "xmlns:stream='http://etherx.jabber.org/streams' id='1' from='localhost' version='1.0' "
    "xml:lang='en'>";

inline std::string_view body_of(std::string_view stanza) {
  auto from = stanza.find("<body>") + 6;
  return stanza.substr(from, stanza.find("</body>") - from);
}

}  // namespace fleetsim::bench
