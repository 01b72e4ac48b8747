/*
 * Builds and reads chains of errors: wrap() puts a new step above a copy of its cause, while
 * text() and is() follow the links down, one joining messages and the other comparing codes.
 */
#include "base/error.h"

#include <cctype>
#include <cerrno>
#include <cstring>

namespace zuvo {

Error Error::wrap(std::string_view step, const Error& cause) {
  Error e{std::string(step), cause.code_};
  e.cause_ = std::make_shared<const Error>(cause);
  return e;
}

std::string Error::text() const {
  if (!cause_) return message_;
  std::string out = message_;
  out += ": ";
  out += cause_->text();
  return out;
}

std::string errno_text(int err) {
  std::string s = std::strerror(err);
  // tolower() is undefined for negative values, which a plain char can hold.
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

Errc errno_code(int err) {
  if (err == ENOENT || err == ENOTDIR) return Errc::kNotFound;
  if (err == ENOSPC || err == EDQUOT) return Errc::kNoSpace;
  return Errc::kIo;
}

bool Error::is(Errc code) const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->code_ == code) return true;
  }
  return false;
}

}  // namespace zuvo
