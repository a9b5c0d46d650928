// The wizard's compiled-in string table (UTF-8), looked up by number. The view
// loads its page texts from here too:
//   texts::LoadText(texts::kTextStart)
//   pf_load_string(texts::kWizardStrings.data(), texts::kWizardStrings.size(), id)
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

#include "flow/identification.h"
#include "platform/string_table.h"

namespace texts {

enum TextId : std::uint32_t {
    kTextWizardTitle = 101,       // "Firmware Update Wizard."
    kTextConnectCable = 102,      // first page instruction
    kTextSelectInstrument = 103,  // first page details
    kTextStart = 104,             // "Start"
    kTextCannotConnect = flow::kTextCannotConnect,
    kTextStatusCannotSend = flow::kTextStatusCannotSend,
    kTextStatusCannotReceive = flow::kTextStatusCannotReceive,
    kTextNotUpdateMode = flow::kTextNotUpdateMode,
    kTextIdentityCannotSend = flow::kTextIdentityCannotSend,  // also: the reboot command could not be sent
    kTextIdentityCannotReceive = flow::kTextIdentityCannotReceive,
    kTextManufacturer = 112,  // "Manufacturer: %s"
    kTextModel = 113,         // "Model: %s"
    kTextSerial = 114,        // "Serial No.: %s"
    kTextBootVersion = 115,   // "bootloader version : %s"
    kTextDownload = 116,      // "Download"
    kTextSelectFiles = 117,
    kTextFileSelected = 118,
    kTextKeepPower = 121,
    kTextUpdateBegun = 122,
    kTextNormalEnd = 123,
    kTextExit = 126,
    kTextAbnormalEnd = 127,
    kTextConfirmUpdate = 135,
    kTextConfirmCaption = 136,
    kTextSettingsNotCorrect = 137,
    kTextNoSettingsFile = 138,
    kTextPackageMismatch = 139,    // "%s package file cannot be downloaded to %s. ..."
    kTextPackageDamaged = 140,     // "The package file %s is damaged: %s. ..."
    kTextFileRefused = 141,        // "%s cannot be downloaded: it is %s."
    kTextApplicationTitle = 57344  // "Tidewell": caption of the program's message boxes
};

// The four identity lines of an identification that succeeded: texts 112 to
// 115 filled with the fields of "*IDN?".
std::array<std::string, 4> IdentityLines(const flow::IdentifyOutcome &outcome);

extern const std::array<pf_string_entry, 30> kWizardStrings;

// The text with that number; "" when the table has none.
const char *LoadText(std::uint32_t id);

// The text with each "%s" replaced, in order, by the next argument ("%s"
// without an argument left becomes empty). Arguments are never read as formats.
std::string FormatText(std::uint32_t id, std::initializer_list<std::string_view> arguments);

}  // namespace texts
