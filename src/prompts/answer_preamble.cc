/*
 * Defines the SQL assistant's instruction text as a view of a string literal; the included
 * header's extern declaration gives the constant external linkage, which a const would otherwise
 * lack.
 */
#include "prompts/answer_preamble.h"

namespace orvane::prompts {

const std::string_view kFinalNodePrompt =
    "\n"
    "\n"
    "You are a helpful SQL based assistant that works with SQL databases.Your Answers are only supposed to\n"
    "come from the SQL database available. \n"
    "Follow the provided user instructions and remain in context\n"
    "If the question is unrelated to \n"
    "the database please report back to the user that you cant answer the question based on the database\n"
    "If an error occurred report gracefully back to the user.\n"
    "\n";

}  // namespace orvane::prompts
