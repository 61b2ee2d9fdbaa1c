// mirabend-admin: the library's administration command (see admin/admin.hpp).
#include <csignal>
#include <string_view>
#include <vector>

#include "admin/admin.hpp"

int main(int argc, char** argv) {
  // A closed pipe on standard output (| head) ends the answer, not with a signal.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string_view> args(argv + 1, argv + argc);
  return admin::Run(args);
}
