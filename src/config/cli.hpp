// The command line: --help, --version, and the version the build carries.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace fleetsim::config {

// What the arguments ask for. Settings come from the environment only; the
// command line asks for the usage text or the version, or for nothing.
enum class CommandLineAction { Run, Help, Version, Unknown };
struct CommandLine {
  CommandLineAction action = CommandLineAction::Run;
  std::string unknown;  // the first argument not understood, for Unknown
};
CommandLine parseCommandLine(const std::vector<std::string_view>& args);

// The project version of the build ("1.0.0").
std::string_view projectVersion();
// The git revision the binary was built from; empty when the build did not know it.
std::string_view gitRevision();

// "fleetsim VERSION", then " (git REVISION)" when the revision is known, and a line end.
std::string versionText();
// What --help prints: what the program does, every setting with its default,
// unit and range, and where the output goes.
std::string usageText();

}  // namespace fleetsim::config
