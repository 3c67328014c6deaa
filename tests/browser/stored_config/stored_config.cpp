// Prints the record that a configuration file holds, as one line of JSON in the form the page
// receives it (the node's secret left out), so that tests can compare what is on disk with what
// the page shows. The file is opened with the current user's key ($XDG_CONFIG_HOME or the home
// folder, as for the program).
//
//   vez_stored_config <configuration file>
//
// Prints "null" when nothing is stored yet (no file, or an empty one). Exits 1 with the reason on
// standard error when the file cannot be read, opened or parsed, and 2 on a wrong command line.
#include <cstdio>
#include <filesystem>
#include <string>

#include "vez/config/config_file.hpp"
#include "vez/config/config_json.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: vez_stored_config <configuration file>\n");
    return 2;
  }
  const auto loaded = vez::load_config_file(std::filesystem::path(argv[1]));
  if (!loaded) {
    std::fprintf(stderr, "vez_stored_config: %s\n", loaded.error().display().c_str());
    return 1;
  }
  if (!*loaded) {
    std::puts("null");
    return 0;
  }
  const auto text = vez::write_config_reply_json(**loaded);
  if (!text) {
    std::fprintf(stderr, "vez_stored_config: %s\n", text.error().c_str());
    return 1;
  }
  std::puts(text->c_str());
  return 0;
}
