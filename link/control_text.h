// The numbers of a control request's text ("3", "0\n1\n2"), as zul and zuld both read them:
// the text up to its NUL, split at blanks and line feeds, each word's leading number.
#pragma once

#include <string_view>
#include <vector>

namespace zul::link {

std::vector<int> control_numbers(std::string_view payload);

// Whether a control request's code (its first number) changes the output mode. zul and zuld
// must count the same requests: zuld answers flushes itself only as of all of them.
bool is_output_mode_request(int code);

}  // namespace zul::link
