/*
 * Holds the wizard's messages in one constant table and fills in their placeholders. LoadText
 * finds an entry by its number, FormatText takes that entry as a pattern and puts the caller's
 * arguments into it, and IdentityLines does so for the four fields of an identification. No state
 * is kept between calls, and each formatted text is a new string.
 */
#include "texts/wizard_strings.h"

namespace texts {

// The array size must follow the rows: one row too many does not compile, and one too few leaves a
// zero-initialized entry at the end that the lookup would be given too.
const std::array<pf_string_entry, 30> kWizardStrings = {{
    {kTextWizardTitle, "Firmware Update Wizard."},
    {kTextConnectCable, "Confirm the code of USB is connected with the device. "},
    {kTextSelectInstrument,
     "select the equipment that downloads the update file from a left list box, and push \"Start\" button. "},
    {kTextStart, "Start"},
    {kTextCannotConnect, "Please it is not possible to connect, and confirm whether to connect the cable. "},
    {kTextStatusCannotSend, "Data cannot send, and confirm whether to connect the cable."},
    {kTextStatusCannotReceive, "Data cannot receive, and confirm whether to connect the cable."},
    {kTextNotUpdateMode, "The equipment is not an update mode. "},
    {kTextIdentityCannotSend, "Data cannot send, and confirm whether to connect the cable."},
    {kTextIdentityCannotReceive, "Data cannot receive, and confirm whether to connect the cable."},
    {kTextManufacturer, "Manufacturer: %s"},
    {kTextModel, "Model: %s"},
    {kTextSerial, "Serial No.: %s"},
    {kTextBootVersion, "bootloader version : %s"},
    {kTextDownload, "Download"},
    {kTextSelectFiles,
     "Please select the file downloaded pushing the file selection button[...] when you change the file name. "},
    {kTextFileSelected, "The file is selected."},
    {kTextKeepPower, "Never drop the power supply, and never pull out the cable. "},
    {kTextUpdateBegun, "The firmware update was begun. "},
    {kTextNormalEnd, "Normal termination."},
    {kTextExit, "Exit"},
    {kTextAbnormalEnd, "Abnormal termination."},
    {kTextConfirmUpdate, "Do you really update it? Please push \"OK\" when you keep operating it. "},
    {kTextConfirmCaption, "Update confirmation dialog"},
    {kTextSettingsNotCorrect, "The initialization file is not correct. "},
    {kTextNoSettingsFile, "There is no initialization file."},
    {kTextPackageMismatch, "%s package file cannot be downloaded to %s. Select the correct package file."},
    {kTextPackageDamaged, "The package file %s is damaged: %s. Select the correct package file."},
    {kTextFileRefused, "%s cannot be downloaded: it is %s. Select the correct file."},
    {kTextApplicationTitle, "Tidewell"},
}};

const char *LoadText(std::uint32_t id)
{
    const char *text = pf_load_string(kWizardStrings.data(), kWizardStrings.size(), id);
    // FormatText builds a string_view from this result, which must not be null; an unknown number
    // thus becomes an empty pattern and an empty text.
    return text != nullptr ? text : "";
}

std::array<std::string, 4> IdentityLines(const flow::IdentifyOutcome &outcome)
{
    // Position i here belongs to outcome.fields[i], so the order must follow the fields: maker,
    // model, serial number, version.
    constexpr std::uint32_t kLineTexts[4] = {kTextManufacturer, kTextModel, kTextSerial, kTextBootVersion};
    std::array<std::string, 4> lines;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        lines[i] = FormatText(kLineTexts[i], {outcome.fields[i]});
    }
    return lines;
}

std::string FormatText(std::uint32_t id, std::initializer_list<std::string_view> arguments)
{
    // Only "%s" takes part: "%d" and "%%" in these texts are not placeholders.
    std::string_view pattern = LoadText(id);
    auto next = arguments.begin();
    std::string out;
    // With "Model: %s" and the argument "X1", the first round appends "Model: " and then "X1"; the
    // pattern is now empty and the loop ends.
    for (std::size_t at = pattern.find("%s"); at != std::string_view::npos; at = pattern.find("%s")) {
        out.append(pattern.substr(0, at));
        if (next != arguments.end()) {
            out.append(*next++);
        }
        // Only the rest of the pattern is searched again, so a "%s" inside an argument is copied
        // as it stands.
        pattern.remove_prefix(at + 2);
    }
    out.append(pattern);
    return out;
}

}  // namespace texts
