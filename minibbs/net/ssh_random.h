// Random bytes for libssh's packets without a trip through OpenSSL's
// generator for each one.
//
// libssh pads every packet it sends with a few random bytes, asked of
// OpenSSL's RAND_bytes one packet at a time: each call runs the whole
// CTR-DRBG step (its lock, a getpid for the fork check, a fresh AES key
// schedule) for 4 to 11 bytes, some 7000 instructions, about half of what
// sending an echoed keystroke costs. Installed, small requests are served
// from a block drawn from OpenSSL's public generator, refilled when used up
// (in libssh only the padding asks so little); larger ones (keys, nonces) go
// to OpenSSL's private generator as they come, so key material does not
// share a stream with bytes that go out in the clear.
#pragma once

#include <string>

namespace minibbs::net {

// Requests up to this many bytes are served from the block.
inline constexpr int kSmallRandomRequest = 16;

// Installs the source as OpenSSL's random method for this process (once;
// later calls do nothing). False with a message when OpenSSL refuses it.
bool install_buffered_random(std::string* error);

}  // namespace minibbs::net
