// The program file's version block; linked into the Tidewell program only.
#include "app/version_config.h"

#define TIDEWELL_VERSION_TEXT                                                                                          \
    "ProductName=Tidewell Update Wizard\n"                                                                             \
    "FileDescription=Tidewell Update Wizard\n"                                                                         \
    "FileVersion=" TIDEWELL_FILE_VERSION "\n"                                                                          \
    "ProductVersion=" TIDEWELL_FILE_VERSION "\n"                                                                       \
    "InternalName=Tidewell\n"                                                                                          \
    "OriginalFilename=Tidewell\n"                                                                                      \
    "CompanyName=Kestrale Instruments\n"                                                                               \
    "LegalCopyright=(C) 2026 All rights reserved.\n"

// Kept by the linker although nothing refers to it: the about box reads it
// back from the program file.
[[gnu::used, gnu::section(".tidewell_version")]] extern const char tidewell_version_block[] = TIDEWELL_VERSION_TEXT;
