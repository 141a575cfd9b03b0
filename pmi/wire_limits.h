// Sizes of the PMI-1 line protocol as MPICH's client has them, and the maxima this server
// announces so that every request and reply fits the client's line buffer.
#pragma once

#include <cstddef>

namespace zul::pmi {

// The client reads replies into a 1024-byte buffer that must hold the newline and its own
// terminator: a reply is at most 1023 bytes, newline included. A longer one is cut and its
// tail read as the next reply.
inline constexpr std::size_t kReplyMax = 1023;
// The longest request line accepted, newline included; longer lines are refused whole.
inline constexpr std::size_t kRequestMax = 1024;

// Announced by get_maxes. The client keeps keys and values strictly shorter than these (it
// cuts longer values into segments of its own), so the longest key is 63 bytes and the
// longest value 899.
inline constexpr std::size_t kKvsnameMax = 256;
inline constexpr std::size_t kKeylenMax = 64;
inline constexpr std::size_t kVallenMax = 900;
// The longest job key/value space name the server takes: with it the client's longest put
// still fits its line buffer.
inline constexpr std::size_t kKvsnameLongest = 31;

inline constexpr std::size_t kLongestKey = kKeylenMax - 1;
inline constexpr std::size_t kLongestValue = kVallenMax - 1;

// Published names: a service name is bounded as a key is, a port as a value is, so the
// longest publish request and lookup reply fit the client's line buffer.
inline constexpr std::size_t kServiceLongest = kLongestKey;
inline constexpr std::size_t kPortLongest = kLongestValue;

// "cmd=put kvsname=K key=KEY value=V\n", the client's longest request.
static_assert(16 + kKvsnameLongest + 5 + kLongestKey + 7 + kLongestValue + 1 <= kReplyMax);
// "cmd=getbyidx_results rc=0 nextidx=I key=KEY value=V\n", the longest reply (I up to 10 digits).
static_assert(34 + 10 + 5 + kLongestKey + 7 + kLongestValue + 1 <= kReplyMax);

// "cmd=publish_name service=S port=P\n", and "cmd=lookup_result rc=0 port=P\n".
static_assert(25 + kServiceLongest + 6 + kPortLongest + 1 <= kRequestMax);
static_assert(28 + kPortLongest + 1 <= kReplyMax);

}  // namespace zul::pmi
