// What the front ends say of a run refused before anything was sent: a
// package made for another model or damaged, or a file that is no regular
// file.
#pragma once

#include <string>

#include "flow/update_observer.h"
#include "package/package_check.h"

namespace texts {

// The package message: "<package> package file cannot be downloaded to
// <instrument>. Select the correct package file." (a side that could not be
// determined is empty); for a damaged package, "The package file <file> is
// damaged: <damage>. Select the correct package file." The front end shows it
// and ends with status 1.
std::string PackageMismatchText(const package::PackageModels &models);

// The message box of a refused run: the package message above, or "<path>
// cannot be downloaded: it is <reason>. Select the correct file."; empty
// for other outcomes.
std::string RefusalMessage(const flow::UpdateResult &result);

// The result line's words for a refused file: "<path>: <reason>".
std::string RefusalText(const flow::UpdateResult &result);

}  // namespace texts
