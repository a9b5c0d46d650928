/*
 * Builds one sentence from a history problem: its effect on the run selects a lead that ends in a
 * colon and a space, and the error text follows it.
 */
#include "texts/history_problem_text.h"

#include "texts/stage_texts.h"

namespace texts {

std::string HistoryProblemText(const flow::HistoryProblem &problem)
{
    std::string what;
    switch (problem.effect) {
    case flow::HistoryProblem::Effect::Ignored:
        what = "the update history cannot be written; updating without it: ";
        break;
    case flow::HistoryProblem::Effect::FileRunsToEnd:
        what = "the update history cannot be written: the " + std::string(FileWords(problem.file)) +
               " runs to its end and nothing further is written: ";
        break;
    case flow::HistoryProblem::Effect::EndNotRecorded:
        what = "the update history cannot record the end of this update: ";
        break;
    case flow::HistoryProblem::Effect::NothingMore:
        what = "the update history cannot be written, so nothing is written: ";
        break;
    }
    // An effect outside the four cases leaves the lead empty, so the bare error text is returned.
    return what + problem.error;
}

}  // namespace texts
