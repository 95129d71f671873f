/*
 * Checks a script folder's version by reading the start script as plain text, without running it;
 * a file that cannot be opened counts as no match.
 */
#include "gui/tk/script_library.h"

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace tarnwick::tk {

bool is_script_library_of(const std::filesystem::path& folder, std::string_view script, std::string_view package,
                          std::string_view patch_level) {
  std::ifstream in(folder / std::filesystem::path(std::u8string(script.begin(), script.end())));
  if (!in) return false;
  std::string line;
  for (int read = 0; read < 200 && std::getline(in, line); ++read) {  // it comes near the top
    std::istringstream words(line);
    std::vector<std::string> word;
    for (std::string w; word.size() < 5 && words >> w;) word.push_back(w);
    // The first line naming the package decides, even when its version differs; in "package
    // require -exact Tcl 8.6.13", word[4] is 8.6.13.
    if (word.size() == 5 && word[0] == "package" && word[1] == "require" && word[2] == "-exact" &&
        word[3] == package)
      return word[4] == patch_level;
  }
  return false;
}

}  // namespace tarnwick::tk
