// The values a settings file takes when a key is missing, and that a default
// file is written with.
#pragma once

namespace settings::defaults {

inline constexpr const char *kMaker = "KESTRALE";
inline constexpr const char *kProduct = "Quillon";
inline constexpr const char *kVersion = "200";
inline constexpr int kVersionNumber = 200;
inline constexpr const char *kLabel = "Firmware Update tool";
inline constexpr const char *kModel = "KX740";
inline constexpr const char *kTargetNum = "2";
inline constexpr const char *kType = "1";
inline constexpr const char *kSuccess = "Update has completed successfully.";
inline constexpr const char *kError = "Update has failed.";
inline constexpr const char *kQueryMode = "0";
inline constexpr const char *kResetMode = "0";
inline constexpr const char *kConfirmSeconds = "120";
inline constexpr const char *kAddress = "0x000C0000";
inline constexpr const char *kWriteSize = "65536";

// Per entry, index 0 = entry 1. Entries above 2 default to empty texts.
inline constexpr const char *kFileName[2] = {"bootKx740.bin", "kx740.firm"};
inline constexpr const char *kExt[2] = {"bin", "firm"};
inline constexpr const char *kCheck[2] = {"0", "1"};
inline constexpr const char *kLabelName[2] = {"boot file name", "firm file name"};

}  // namespace settings::defaults
