// The wizard's string table: lookup and filling its placeholders.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "texts/wizard_strings.h"

namespace {

TEST(WizardStrings, FillsPlaceholdersWithoutReadingArgumentsAsFormats)
{
    EXPECT_EQ(texts::FormatText(texts::kTextModel, {"KX740"}), "Model: KX740");
    // The argument must come out character by character. Treated as a format, its %n would make a
    // printf-style function write to memory.
    EXPECT_EQ(texts::FormatText(texts::kTextModel, {"%s%d%n"}), "Model: %s%d%n");
    // A placeholder without an argument becomes empty text.
    EXPECT_EQ(texts::FormatText(texts::kTextModel, {}), "Model: ");
    EXPECT_EQ(texts::FormatText(texts::kTextPackageMismatch, {"KX741", "KX740"}),
              "KX741 package file cannot be downloaded to KX740. Select the correct package file.");
    EXPECT_STREQ(texts::LoadText(texts::kTextNoSettingsFile), "There is no initialization file.");
    // The trailing space belongs to the stored text.
    EXPECT_STREQ(texts::LoadText(texts::kTextSettingsNotCorrect), "The initialization file is not correct. ");
    EXPECT_STREQ(texts::LoadText(texts::kTextApplicationTitle), "Tidewell");
    // A number without an entry gives an empty string, not a null pointer, which EXPECT_STREQ
    // would tell apart.
    EXPECT_STREQ(texts::LoadText(106), "");
    // Every entry has a text, and no number is used twice.
    for (std::size_t i = 0; i < texts::kWizardStrings.size(); ++i) {
        EXPECT_NE(std::strlen(texts::kWizardStrings[i].text), 0u) << texts::kWizardStrings[i].id;
        // Starting at i + 1 compares each pair once and never an entry with itself.
        for (std::size_t j = i + 1; j < texts::kWizardStrings.size(); ++j) {
            EXPECT_NE(texts::kWizardStrings[i].id, texts::kWizardStrings[j].id);
        }
    }
}

}  // namespace
