// The payloads of the messages a task sends, one encoder each, and the sender that frames
// them. Encoders are constexpr and keep formatted bytes inline, so a message costs no
// allocation beyond the frame block itself; caller data (a UDP address text, device bytes, a
// returned payload) is referenced, not copied, until the frame is built.
//
//   const auto m = zul::ssm::flush_request();
//   if (int r = zul::ssm::send(mp_cntl_pipe_out, m, taskid); r != 0) ... 0031-674 with r
#pragma once

#include <stddef.h>

#include "common/decimal.h"
#include "zul/channel.h"

namespace zul::ssm {

// Formatted bytes with a fixed capacity: the longest is "%d:%d" with two INT_MIN (24 bytes).
struct InlineBytes {
  static constexpr int kCapacity = 32;
  unsigned char bytes[kCapacity] = {};
  int length = 0;

  constexpr void put(char c) { bytes[length++] = static_cast<unsigned char>(c); }
  constexpr void put_nul() { put('\0'); }
  // "%d" of v.
  constexpr void put_int(int v) {
    char digits[decimal::kIntChars] = {};
    const int n = decimal::format_int(v, digits);
    for (int i = 0; i < n; ++i) put(digits[i]);
  }
};

// One message ready to send: header values except the subtype, which the sender supplies,
// and its payload as inline head bytes, referenced caller bytes, inline tail bytes.
struct Outgoing {
  int type = 0;
  int third = SSM_THIRD_REQUEST;
  InlineBytes head;
  const void* body = nullptr;
  size_t body_size = 0;
  InlineBytes tail;
  // Set by an encoder given input it cannot encode (a negative byte count): send refuses it.
  bool refused = false;

  constexpr size_t payload_size() const {
    return static_cast<size_t>(head.length) + body_size + static_cast<size_t>(tail.length);
  }
};

// Frames m with the given subtype and writes it on fd: one allocation, one write.
// Results as pm_SSM_write: 0 sent, 2 no memory, else an errno value (EINVAL when refused).
int send(int fd, const Outgoing& m, int subtype) noexcept;

namespace detail {
constexpr Outgoing text_message(int type, int third) {
  Outgoing m;
  m.type = type;
  m.third = third;
  return m;
}
// A payload of line-separated numbers ended by NUL: "%d\n%d..." of values.
template <class... Ints>
constexpr Outgoing numbers(int type, int third, int first, Ints... rest) {
  Outgoing m = text_message(type, third);
  m.head.put_int(first);
  ((m.head.put('\n'), m.head.put_int(rest)), ...);
  m.head.put_nul();
  return m;
}
// "%d:%d" with NUL.
constexpr Outgoing pair(int type, int a, int b) {
  Outgoing m = text_message(type, SSM_THIRD_REQUEST);
  m.head.put_int(a);
  m.head.put(':');
  m.head.put_int(b);
  m.head.put_nul();
  return m;
}
}  // namespace detail

// --- start-up, process id, exit ------------------------------------------------------------

// SSM_STARTUP: "4100" and NUL.
constexpr Outgoing startup_report() {
  return detail::numbers(SSM_STARTUP, SSM_THIRD_NOTICE, SSM_STARTUP_CODE);
}
// SSM_PID: the process id in decimal and NUL.
constexpr Outgoing pid_message(int pid) {
  return detail::numbers(SSM_PID, SSM_THIRD_NOTICE, pid);
}
// SSM_EXIT_REQ: exit_signal in decimal and NUL.
constexpr Outgoing exit_request(int exit_signal) {
  return detail::numbers(SSM_EXIT_REQ, SSM_THIRD_REQUEST, exit_signal);
}

// --- SSM_CONTROL requests --------------------------------------------------------------

// Code 0: standard output from task `task` only: "0\n1\nN".
constexpr Outgoing stdout_task_request(int task) {
  return detail::numbers(SSM_CONTROL, SSM_THIRD_REQUEST, SSM_CTL_STDOUT_TASK, 1, task);
}
// Code 1: ordered standard output: "1".
constexpr Outgoing stdout_ordered_request() {
  return detail::numbers(SSM_CONTROL, SSM_THIRD_REQUEST, SSM_CTL_STDOUT_ORDERED);
}
// Code 2: unordered standard output: "2\n1".
constexpr Outgoing stdout_unordered_request() {
  return detail::numbers(SSM_CONTROL, SSM_THIRD_REQUEST, SSM_CTL_STDOUT_UNORDERED, 1);
}
// Code 3: flush standard output: "3".
constexpr Outgoing flush_request() {
  return detail::numbers(SSM_CONTROL, SSM_THIRD_REQUEST, SSM_CTL_FLUSH);
}
// Code 7: end the whole job with exit_code: "7\nCODE".
constexpr Outgoing stopall_request(int exit_code) {
  return detail::numbers(SSM_CONTROL, SSM_THIRD_REQUEST, SSM_CTL_STOPALL, exit_code);
}
// Code 12: ask for the output mode: "12\n1".
constexpr Outgoing stdout_mode_query() {
  return detail::numbers(SSM_CONTROL, SSM_THIRD_REQUEST, SSM_CTL_MODE_QUERY, 1);
}

// --- requests without payload --------------------------------------------------------------

// SSM_FINALIZE_REQ: empty.
constexpr Outgoing finalize_request() {
  return detail::text_message(SSM_FINALIZE_REQ, SSM_THIRD_REQUEST);
}
// SSM_US_INFO_1 to _4 by selector 1 to 4: empty. Another selector is refused.
constexpr Outgoing us_info_request(int selector) {
  constexpr int kTypes[] = {SSM_US_INFO_1, SSM_US_INFO_2, SSM_US_INFO_3, SSM_US_INFO_4};
  const bool known = selector >= 1 && selector <= 4;
  Outgoing m = detail::text_message(known ? kTypes[selector - 1] : 0, SSM_THIRD_NOTICE);
  m.refused = !known;
  return m;
}

// --- exchanges -----------------------------------------------------------------------------

// SSM_UDP_INIT: "%d:%s:%d" and NUL; a null text is written as printf writes it, "(null)".
// The text is referenced and must live until the message is sent.
constexpr Outgoing udp_init(int first, const char* text, int last) {
  Outgoing m = detail::text_message(SSM_UDP_INIT, SSM_THIRD_REQUEST);
  m.head.put_int(first);
  m.head.put(':');
  if (text == nullptr) text = "(null)";
  m.body = text;
  while (text[m.body_size] != '\0') ++m.body_size;
  m.tail.put(':');
  m.tail.put_int(last);
  m.tail.put_nul();
  return m;
}
// SSM_UDP_INFO_REQ: "%d:%d" with the instance and the second value, and NUL.
constexpr Outgoing udp_info_request(int instance, int value) {
  return detail::pair(SSM_UDP_INFO_REQ, instance, value);
}
// SSM_DEV_INIT: "%d:%d:" with the handle and the data length, no NUL, then the data bytes
// (referenced). A negative length is refused.
constexpr Outgoing dev_init(int handle, const void* data, int length) {
  Outgoing m = detail::text_message(SSM_DEV_INIT, SSM_THIRD_REQUEST);
  m.head.put_int(handle);
  m.head.put(':');
  m.head.put_int(length);
  m.head.put(':');
  m.refused = length < 0 || (length > 0 && data == nullptr);
  if (!m.refused) {
    m.body = data;
    m.body_size = static_cast<size_t>(length);
  }
  return m;
}
// SSM_DEV_INFO_REQ: "%d:%d" with the handle and the second value, and NUL.
constexpr Outgoing dev_info_request(int handle, int value) {
  return detail::pair(SSM_DEV_INFO_REQ, handle, value);
}

// SSM_RESEND: a received message of `type` handed back: its type's low 8 bits, then its
// `length` payload bytes unchanged (referenced). A negative length is refused.
constexpr Outgoing resend(int type, const void* payload, int length) {
  Outgoing m = detail::text_message(SSM_RESEND, SSM_THIRD_NOTICE);
  m.head.put(static_cast<char>(static_cast<unsigned char>(type & 0xff)));
  m.refused = length < 0 || (length > 0 && payload == nullptr);
  if (!m.refused) {
    m.body = payload;
    m.body_size = static_cast<size_t>(length);
  }
  return m;
}

}  // namespace zul::ssm
