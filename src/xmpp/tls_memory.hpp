// OpenSSL's allocations, with the TLS record buffers kept per thread between uses.
#pragma once

namespace fleetsim::xmpp {

// With SSL_MODE_RELEASE_BUFFERS (which keeps an idle session free of record
// buffers) OpenSSL allocates a record buffer of about 17 KiB for every
// SSL_read and SSL_write that needs one and frees it again straight after.
// A buffer that size is past the C library's per-thread cache, so each
// round trip goes through the heap's bins and merges with its neighbours.
// Routed through here, OpenSSL's allocations are the C library's, except
// that each thread keeps the last two freed buffers of that size for its
// next ones. No session holds more than it did; a thread holds at most two
// buffers, given back when it ends.
//
// Call before any other use of OpenSSL (it can only be set then); false when
// OpenSSL had allocated already, and then nothing changes.
bool keep_tls_record_buffers_per_thread();

}  // namespace fleetsim::xmpp
