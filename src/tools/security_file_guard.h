// NamespaceFileGuard: the file tools' guard over the security namespace, so that reads and
// refused writes are recorded in the audit log and the owner's whitelist and switch apply.
// A search that opens file after file records only its refusals: an event per file read would
// cost a rewrite of the log each and push the log's real history out within one search.
// Thread-safe as the namespace is.
#pragma once

#include <memory>

#include "security/security_namespace.h"
#include "tools/file_access.h"

namespace zuvo::tools {

class NamespaceFileGuard final : public FileGuard {
 public:
  // `record_allowed_reads` false: allowed reads are not recorded (refusals always are).
  explicit NamespaceFileGuard(std::shared_ptr<security::SecurityNamespace> security, bool record_allowed_reads = true)
      : security_(std::move(security)), record_allowed_reads_(record_allowed_reads) {}
  Status check_read(const std::filesystem::path& path) const override {
    if (!record_allowed_reads_ && security_->file_guard().check_read(path)) return ok();
    return security_->check_file_read(path);
  }
  Status check_write(const std::filesystem::path& path) const override { return security_->check_file_write(path); }

 private:
  std::shared_ptr<security::SecurityNamespace> security_;
  bool record_allowed_reads_;
};

}  // namespace zuvo::tools
