// Two small tests that keep the model loop productive: the tool-loop test notices a model that
// keeps calling the same tools, and the lazy-answer test notices a short answer that only announces
// an action instead of calling a tool. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "llm/provider.h"

namespace zuvo::agent {

// The signatures ("name:" plus the first 100 bytes of the arguments) of the tool calls of the last
// `n` assistant turns that made calls, newest turn first, each turn's calls in their own order.
std::vector<std::string> get_recent_tool_calls(const std::vector<llm::ChatMessage>& history, int n);

// True when the signatures (newest first) repeat: all identical (3 or more), all of one tool (more
// than 7), or the first pair recurring more than once among the later pairs (more than 5).
bool is_tool_loop(const std::vector<std::string>& signatures);

// True for an answer that, cleaned (sanitize_response), shows something (answer_shows), has at most
// 200 characters and contains one of the phrases with which a model announces an action, letter
// case ignored. What a thinking block holds is no announcement: an answer of only thinking shows
// nothing.
bool is_lazy_tool_response(std::string_view text);

}  // namespace zuvo::agent
