// The package check: a file may only go to an instrument of the model that
// the file was made for. A package is a tar archive whose top-level entry
// "ModelInfo.txt" begins with the model; other files take the model from
// Title/Model of the program's own ini file. A package that cannot be read
// whole (cut short, a damaged header, a "ModelInfo.txt" that is no small
// file with a model name) fails the check as damaged.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace wizard {

// Both sides of the check; a side that could not be determined is empty.
struct PackageModels {
    std::string package;
    std::string instrument;
    // Why the file is a damaged package ("the package is cut short: ...");
    // empty when it is none. The check then fails whatever the models say.
    std::string damage;
    std::string file;  // the path checked
    std::string version;  // the package's Version.txt, empty when none
};

// The most a "ModelInfo.txt" may hold: a model name and a little more.
inline constexpr std::size_t kMaxModelInfoBytes = 4096;

// What the integrity walk found out about a file's contents.
struct PackageInspection {
    // The first 512 bytes are a tar header (its checksum is good, or it
    // carries the tar magic).
    bool isPackage = false;
    // For a package: why it cannot be used, empty when it is sound.
    std::string damage;
    // The data of a sound package's top-level "ModelInfo.txt", when it has one.
    std::optional<std::span<const unsigned char>> modelInfo;
};

// The integrity walk: for a package, every header's checksum must be good,
// every entry's data lie within contents, the archive end with its two zero
// blocks, and a top-level "ModelInfo.txt" be a regular entry of at most
// kMaxModelInfoBytes that begins with a letter or a digit.
PackageInspection InspectPackage(std::span<const unsigned char> contents);

// 0 when the file at path may be sent to the instrument whose model line is
// given; non-zero otherwise (models.damage tells a damaged package). Fills
// models for the message either way.
int CheckPackageModel(const char *path, std::string_view instrumentModelLine, std::string_view programPath,
                      PackageModels &models);

// The model out of a model line "Model" [blanks] ":" [blanks] <letters and
// digits>: 0 on success.
int ParseInstrumentModel(std::string_view modelLine, std::string &out);

// The archive walk over contents: 0 when a top-level "ModelInfo.txt" entry
// (any case) was found and its data lies wholly within contents.
int FindPackageEntry(std::span<const unsigned char> contents, std::span<const unsigned char> &data);

int CheckPackageModel(int fd, std::string_view fileName, std::string_view instrumentModelLine,
                      std::string_view programPath, PackageModels &models);

int CheckPackageModel(int fd, std::string_view fileName, std::string_view instrumentModelLine,
                      std::string_view programPath, PackageModels &models);

// Title/Model of the program's own ini file (ProgramIniPath(programPath)),
// default "Error": 0 on success; "Error", or a value over 19 bytes, fails.
int ReadFallbackModel(std::string_view programPath, std::string &out);

// The package message: "<package> package file cannot be downloaded to
// <instrument>. Select the correct package file." (a side that could not be
// determined is empty); for a damaged package, "The package file <file> is
// damaged: <damage>. Select the correct package file." The front end shows it
// and ends with status 1.
std::string PackageMismatchText(const PackageModels &models);

}  // namespace wizard
