#pragma once
// Command-line conventions of every ZIRN program: "-h" or "--help" prints
// the usage to standard output and ends with status 0 before anything else
// runs; an argument the program does not take prints the error and the
// usage to standard error and ends with EXIT_USAGE.

#include <initializer_list>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace zirn {

inline constexpr int EXIT_USAGE = 2;

// True when any argument after the program name is "-h" or "--help".
bool wants_help(int argc, char** argv);

// The first argument after the program name that is not in `accepted`;
// nullopt when every argument is.
std::optional<std::string> unknown_argument(int argc, char** argv, std::initializer_list<std::string_view> accepted);

// Writes "<program>: unknown argument '<argument>'" and the usage to `err`;
// returns EXIT_USAGE.
int usage_error(std::ostream& err, std::string_view program, std::string_view argument, std::string_view usage);

// For programs that take no argument but "--help": the status to exit with
// when the command line already decides it (help printed: 0; an unknown
// argument: EXIT_USAGE); nullopt when the program should run.
std::optional<int> exit_for_arguments(int argc, char** argv, std::string_view program, std::string_view usage);

}  // namespace zirn
