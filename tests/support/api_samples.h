// Samples of the console's JSON answers for the page tests' fake console (tests/e2e/), which
// checks its hand-written answers against them so that they cannot drift from the real routes.
//
// With ZUVO_API_SAMPLES naming a folder, every 200 answer with a JSON body to a GET of an /api/
// path is kept under its key: the method, the path and the sorted names of its query
// ("GET /api/tasks?id"). Each new answer rewrites <folder>/api_samples.json with all the process
// kept ({"key": [answer, ...]}, up to a dozen different answers a key), so the file holds the
// latest run's answers only. Without the variable nothing is kept. Thread-safe.
#pragma once

#include <string_view>

namespace zuvo::testing {

inline constexpr std::string_view kApiSamplesVariable = "ZUVO_API_SAMPLES";
inline constexpr std::string_view kApiSamplesFile = "api_samples.json";

void record_api_sample(std::string_view method, std::string_view target, int status, std::string_view body);

}  // namespace zuvo::testing
