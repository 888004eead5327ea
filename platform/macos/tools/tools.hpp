#pragma once

#include <string>
#include <vector>

// The platform's command-line tools, each a function of its arguments (without the program
// name) returning the exit status. They print as the originals do, to standard output.
namespace macos::tools {

using Args = std::vector<std::string>;

int lsregister(const Args& args);
int pluginkit(const Args& args);
int mdfind(const Args& args);
int codesign(const Args& args);
int qlmanage(const Args& args);
int ditto(const Args& args);

}  // namespace macos::tools
