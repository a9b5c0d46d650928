// A network of the test's own: a network namespace with nothing but the
// loopback device, so that simulated instruments can take their standard
// ports (111, 5025) at 127.0.0.x and nothing a test sends can leave the
// machine. Needs root, or unprivileged user namespaces.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace testsupport {

// Moves this process (and the children it starts from now on) into a new
// network namespace and brings its loopback device up. Call from main()
// before any thread starts. Returns why it could not ("" when it did).
std::string EnterPrivateNetwork();

// `name` found in PATH, /usr/sbin or /sbin; empty when it is nowhere.
std::filesystem::path FindProgram(const std::string &name);

}  // namespace testsupport
