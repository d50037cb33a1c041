#pragma once
// Printing errors that carry causes (std::throw_with_nested). The reconnect loop shows the
// outermost message only; a failed start-up shows the whole chain:
//
//   talking shm init: CreateFileMapping: Permission denied
//
//   Caused by:
//       CreateFileMapping: Permission denied
//
// and the audio engine's device errors, which the API and the log show in one line, put the
// causes after the message: "no output config for 'Speakers' / default_output_config: gone".

#include <exception>
#include <string>

namespace vorna::base {

std::string outermost_message(const std::exception& error);
std::string describe_error_chain(const std::exception& error);
std::string one_line_error_chain(const std::exception& error);

}  // namespace vorna::base
