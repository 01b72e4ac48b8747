// The Markdown texts of the built-in skills (internal to the skills area).
#pragma once

#include <string_view>

namespace zuvo::skills::builtin_text {

// Declares the Markdown bodies that the built-in skill table attaches to its entries, one constant
// per skill and in the same order. The extern matters: a namespace-scope const has internal
// linkage by default, so a definition must see this header or repeat extern, or the link fails.
extern const std::string_view kWebResearch;
extern const std::string_view kCodeReview;
extern const std::string_view kProjectSummarizer;
extern const std::string_view kMeetingNotes;
extern const std::string_view kDailyDigest;
extern const std::string_view kGitChangelog;
extern const std::string_view kAPIDocumentation;
extern const std::string_view kExperienceReview;
extern const std::string_view kCompanyNews;
extern const std::string_view kUsingSkills;
extern const std::string_view kBrainstorming;
extern const std::string_view kWritingPlans;
extern const std::string_view kTDD;
extern const std::string_view kSystematicDebugging;
extern const std::string_view kCodeReviewWorkflow;
extern const std::string_view kPricingUpdate;
extern const std::string_view kLLMManager;
extern const std::string_view kTuriXCUA;

}  // namespace zuvo::skills::builtin_text
