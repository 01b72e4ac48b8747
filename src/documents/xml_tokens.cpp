/*
 * Puts expat's callback parser behind the XmlHandler interface. A caller pushes bytes through
 * feed, expat calls the static callbacks of Impl while it parses, and these strip name prefixes
 * and pass the tokens on. The failed flag ties both sides together: once it is set, tokens no
 * longer reach the handler and feed returns false.
 */
#include "documents/xml_tokens.h"

#include <expat.h>

#include <climits>

namespace zuvo::documents {

std::string_view local_name(std::string_view qualified) {
  auto colon = qualified.rfind(':');
  return colon == std::string_view::npos ? qualified : qualified.substr(colon + 1);
}

// The view points into expat's memory, which lasts just for the on_start callback, so a handler
// must copy what it keeps. An absent attribute and an empty value look alike here; has tells them
// apart.
std::string_view XmlAttributes::get(std::string_view name) const {
  for (const char** a = raw_; a != nullptr && a[0] != nullptr; a += 2) {
    if (local_name(a[0]) == name) return a[1];
  }
  return {};
}

bool XmlAttributes::has(std::string_view name) const {
  for (const char** a = raw_; a != nullptr && a[0] != nullptr; a += 2) {
    if (local_name(a[0]) == name) return true;
  }
  return false;
}

struct XmlParser::Impl {
  XmlHandler& handler;
  XML_Parser parser = nullptr;
  int depth = 0;
  bool failed = false;
  std::string error;

  explicit Impl(XmlHandler& h) : handler(h) {}

  // The first reason wins. Stopping makes XML_Parse return an error, and because failed is already
  // set by then, feed keeps this text instead of expat's own. Expat may still deliver some
  // callbacks after the stop, which is why they test failed first.
  void stop(std::string why) {
    if (failed) return;
    failed = true;
    error = std::move(why);
    XML_StopParser(parser, XML_FALSE);
  }

  static void on_start(void* data, const XML_Char* name, const XML_Char** attributes) {
    auto* self = static_cast<Impl*>(data);
    if (self->failed) return;
    if (++self->depth > kMaxDepth) {
      self->stop("xml nesting deeper than the limit");
      return;
    }
    self->handler.on_start(local_name(name), XmlAttributes(attributes));
  }
  static void on_end(void* data, const XML_Char* name) {
    auto* self = static_cast<Impl*>(data);
    if (self->failed) return;
    --self->depth;
    self->handler.on_end(local_name(name));
  }
  static void on_text(void* data, const XML_Char* text, int len) {
    auto* self = static_cast<Impl*>(data);
    if (self->failed) return;
    self->handler.on_text(std::string_view(text, static_cast<std::size_t>(len)));
  }
  // Office parts never declare entities; refusing them rules out expansion attacks.
  static void on_entity_decl(void* data, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                             const XML_Char*, const XML_Char*, const XML_Char*) {
    static_cast<Impl*>(data)->stop("xml declares entities");
  }
};

XmlParser::XmlParser(XmlHandler& handler) : impl_(std::make_unique<Impl>(handler)) {
  XML_Parser p = XML_ParserCreate("UTF-8");
  impl_->parser = p;
  if (p == nullptr) {
    impl_->failed = true;
    impl_->error = "out of memory";
    return;
  }
  XML_SetUserData(p, impl_.get());
  XML_SetElementHandler(p, &Impl::on_start, &Impl::on_end);
  XML_SetCharacterDataHandler(p, &Impl::on_text);
  XML_SetEntityDeclHandler(p, &Impl::on_entity_decl);
  XML_SetParamEntityParsing(p, XML_PARAM_ENTITY_PARSING_NEVER);
}

XmlParser::~XmlParser() {
  if (impl_->parser != nullptr) XML_ParserFree(impl_->parser);
}

bool XmlParser::feed(std::string_view chunk, bool last) {
  if (impl_->failed) return false;
  // Runs at least once, so an empty chunk with last set still ends the document. XML_Parse takes
  // an int length, so 1,500,000,000 bytes go in as 1,073,741,823 and then 426,258,177, and just
  // the second piece carries last.
  do {
    std::size_t n = chunk.size() > INT_MAX / 2 ? INT_MAX / 2 : chunk.size();
    bool final_piece = last && n == chunk.size();
    if (XML_Parse(impl_->parser, chunk.data(), static_cast<int>(n), final_piece ? 1 : 0) != XML_STATUS_OK) {
      if (!impl_->failed) {
        impl_->failed = true;
        impl_->error = XML_ErrorString(XML_GetErrorCode(impl_->parser));
      }
      return false;
    }
    chunk.remove_prefix(n);
  } while (!chunk.empty());
  return true;
}

const std::string& XmlParser::error() const { return impl_->error; }

}  // namespace zuvo::documents
