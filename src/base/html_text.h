// Text placed into HTML markup (element text and quoted attribute values): the five characters
// that can end a text or an attribute become character references. Pure, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace zuvo {

// "&", "<", ">", '"' and "'" as "&amp;", "&lt;", "&gt;", "&#34;" and "&#39;"; everything else kept.
std::string html_escape(std::string_view text);

}  // namespace zuvo
