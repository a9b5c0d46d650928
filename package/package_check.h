// The package check: a file may only go to an instrument of the model that
// the file was made for. A package is a tar archive, plain or compressed
// (package/package_reader.h), whose top-level "ModelInfo.txt" begins with the
// model; without one, the "ModelInfo.txt" files in its folders name it. Other
// files take the model from Title/Model of the program's own ini file. A
// damaged package (cut short, a damaged header, a "ModelInfo.txt" that is no
// small file with a model name) fails the check.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace package {

// Both sides of the check; a side that could not be determined is empty.
struct PackageModels {
    std::string package;
    std::string instrument;
    // Why the file is a damaged package ("the package is cut short: ...");
    // empty when it is none. The check then fails whatever the models say.
    std::string damage;
    std::string file;     // the file checked, as named for the messages
    std::string version;  // the package's Version.txt, empty when it has none
};

// 0 when the regular file open on fd may be sent to the instrument whose
// model line is given; non-zero otherwise (models.damage tells a damaged
// package). Fills models for the message either way. The file is read with
// pread: the descriptor's offset does not move.
int CheckPackageModel(int fd, std::string_view fileName, std::string_view instrumentModelLine,
                      std::string_view programPath, PackageModels &models);

// The same for the file at path; one that cannot be opened as a regular file
// is no package (its download reports why).
int CheckPackageModel(const char *path, std::string_view instrumentModelLine, std::string_view programPath,
                      PackageModels &models);

// The model out of a model line "Model" [blanks] ":" [blanks] <letters and
// digits>: 0 on success.
int ParseInstrumentModel(std::string_view modelLine, std::string &out);

// Title/Model of the program's own ini file (ProgramIniPath(programPath)),
// default "Error": 0 on success; "Error", or a value over 19 bytes, fails.
int ReadFallbackModel(std::string_view programPath, std::string &out);

}  // namespace package
