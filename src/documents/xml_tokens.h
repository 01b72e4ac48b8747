// A streaming XML tokenizer for office document parts.
//
// XmlParser feeds bytes to a handler as start, end and character-data tokens. Names are local
// names: a namespace prefix ("w:t", "a:t") is dropped, so "t" is seen whatever prefix a producer
// chose. Entities are resolved before text reaches the handler. A document that declares entities
// is refused (no entity expansion attacks), and elements nested deeper than a cap stop the parse.
// After an error the handler has seen every token before the damage and nothing after it.
// Not thread-safe; one parser per document.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace zuvo::documents {

// The attributes of one start tag, looked up by local name.
class XmlAttributes {
 public:
  explicit XmlAttributes(const char** raw) : raw_(raw) {}
  // The value of the first attribute with this local name, or empty.
  std::string_view get(std::string_view local_name) const;
  bool has(std::string_view local_name) const;

 private:
  const char** raw_;
};

class XmlHandler {
 public:
  virtual ~XmlHandler() = default;
  virtual void on_start(std::string_view name, const XmlAttributes& attributes) = 0;
  virtual void on_end(std::string_view name) = 0;
  virtual void on_text(std::string_view text) = 0;
};

class XmlParser {
 public:
  static constexpr int kMaxDepth = 256;

  explicit XmlParser(XmlHandler& handler);
  ~XmlParser();
  XmlParser(const XmlParser&) = delete;
  XmlParser& operator=(const XmlParser&) = delete;

  // Feeds the next chunk; `last` marks the end of the input. Returns false once the document is
  // found malformed (error() says why); later calls do nothing and return false.
  bool feed(std::string_view chunk, bool last);
  const std::string& error() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The local part of a qualified name: "w:t" -> "t".
std::string_view local_name(std::string_view qualified);

}  // namespace zuvo::documents
