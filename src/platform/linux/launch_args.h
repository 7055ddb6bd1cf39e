#pragma once
// The process's own arguments and the deep links among them.
#include <string>
#include <string_view>
#include <vector>

namespace linux_adapters {

// Splits the NUL-separated argument block of /proc/<pid>/cmdline.
std::vector<std::string> split_cmdline(std::string_view raw);
// This process's arguments, the program name first; {"velsor-inbox"} when unreadable.
std::vector<std::string> own_arguments();
// The arguments after the program name whose scheme is one of `schemes` (any case), in order.
std::vector<std::string> deep_link_arguments(const std::vector<std::string>& argv,
                                             const std::vector<std::string>& schemes);
// What the restart after an update starts the installed file with: the program's own options
// only. It has none, so only the name is left; every other argument is a link or a file that
// this launch has handed over already (or that meant nothing to it), and must not be handed
// over again after each update.
std::vector<std::string> restart_arguments(const std::vector<std::string>& argv);

}  // namespace linux_adapters
