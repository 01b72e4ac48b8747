#include "agent/message.h"

namespace zuvo::agent {

bool is_streamed(const Response& response) {
  const auto it = response.metadata.find(std::string(kStreamedKey));
  return it != response.metadata.end() && it->second == "true";
}

}  // namespace zuvo::agent
