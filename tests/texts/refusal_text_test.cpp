// What the front ends say of a run refused before anything was sent.
#include <gtest/gtest.h>

#include <string>

#include "texts/refusal_text.h"

namespace {

using package::PackageModels;

// Damage and file default to empty, which describes a readable package that is simply for another
// model.
PackageModels Models(std::string package, std::string instrument, std::string damage = "", std::string file = "")
{
    PackageModels models;
    models.package = std::move(package);
    models.instrument = std::move(instrument);
    models.damage = std::move(damage);
    models.file = std::move(file);
    return models;
}

TEST(PackageMismatch, TextNamesBothSidesOrTheDamage)
{
    EXPECT_EQ(texts::PackageMismatchText(Models("KX999", "KX740")),
              "KX999 package file cannot be downloaded to KX740. Select the correct package file.");
    // An empty package name is still put into the sentence, which is why the expected text begins
    // with a space.
    EXPECT_EQ(texts::PackageMismatchText(Models("", "KX740")),
              " package file cannot be downloaded to KX740. Select the correct package file.");
    // A damage text takes precedence over the mismatch: the instrument's model is given but does
    // not appear, and the file's path does.
    EXPECT_EQ(texts::PackageMismatchText(Models("", "KX740", "the package is cut short", "/p/fw.tar")),
              "The package file /p/fw.tar is damaged: the package is cut short. Select the correct package file.");
}

TEST(RefusalMessage, NamesTheRefusedFileOrThePackage)
{
    flow::UpdateResult refused;
    refused.outcome = flow::UpdateOutcome::FileRefused;
    refused.refusedPath = "/tmp/fifo";
    refused.refusedReason = "a FIFO";
    // The message puts "it is" before the reason, so refusedReason has to carry its own article,
    // as in "a FIFO". RefusalText joins path and reason unchanged.
    EXPECT_EQ(texts::RefusalMessage(refused), "/tmp/fifo cannot be downloaded: it is a FIFO. Select the correct file.");
    EXPECT_EQ(texts::RefusalText(refused), "/tmp/fifo: a FIFO");

    flow::UpdateResult mismatch;
    mismatch.outcome = flow::UpdateOutcome::PackageMismatch;
    mismatch.models = Models("KX999", "KX740");
    // Compared with the function's result instead of a literal, since the wording is already
    // checked in the test above.
    EXPECT_EQ(texts::RefusalMessage(mismatch), texts::PackageMismatchText(mismatch.models));

    // Only a refusal has a message of its own.
    EXPECT_EQ(texts::RefusalMessage(flow::UpdateResult{}), "");
}

}  // namespace
