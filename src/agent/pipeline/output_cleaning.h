// The cleaning of model answers, as the pipeline names it: the one reading of a reply lives with the
// model clients (llm/output_cleaning.h, llm/answer_reading.h), so that every door reads it alike.
#pragma once

#include "llm/answer_reading.h"
#include "llm/output_cleaning.h"

namespace zuvo::agent {

using llm::answer_shows;
using llm::ascii_lower;
using llm::extract_text_tool_calls;
using llm::fmt_tool_call_names;
using llm::json_object_end;
using llm::sanitize_response;

}  // namespace zuvo::agent
