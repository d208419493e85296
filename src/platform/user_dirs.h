#pragma once

#include <string>
#include <vector>

namespace ombrel::platform {

// The value of an environment variable, "" when unset.
std::string GetEnv(const char* name);

// The user's home folder: $HOME, else the password database's entry.
std::string HomeDir();

// The user's runtime folder: $XDG_RUNTIME_DIR when it is an absolute path to
// a folder, else /run/user/<uid> when that exists and is the user's, else a
// folder of the user's own under the system's temporary folder (created
// owner-only, and refused when someone else owns it). "" when none can be had.
std::string UserRuntimeDir();

// The XDG base folders: the variable when it holds an absolute path, else the
// default under the home folder (".config", ".local/state").
std::string XdgConfigHome();
std::string XdgStateHome();

// An identifier of the network namespace this process runs in (the same
// for every process that shares its ports), "" when the system has none.
std::string NetworkNamespaceId();

// Whether this process may create files in the folder.
bool IsWritableDirectory(const std::string& path);

// Creates the folder and its missing parents (new ones owner-only).
bool MakeDirectories(const std::string& path);

// Runs a program (argv[0] is looked up in PATH) and waits for it; its
// standard output and error go to *output when given, else are discarded.
// Returns its exit code, or -1 when it could not run or was killed.
int RunProgram(const std::vector<std::string>& argv, std::string* output = nullptr);

}  // namespace ombrel::platform
