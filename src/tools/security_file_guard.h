// NamespaceFileGuard: the file tools' guard over the security namespace, so that every read and
// refused write is recorded in the audit log and the owner's whitelist and switch apply.
// Thread-safe as the namespace is.
#pragma once

#include <memory>

#include "security/security_namespace.h"
#include "tools/file_access.h"

namespace zuvo::tools {

class NamespaceFileGuard final : public FileGuard {
 public:
  explicit NamespaceFileGuard(std::shared_ptr<security::SecurityNamespace> security) : security_(std::move(security)) {}
  Status check_read(const std::filesystem::path& path) const override { return security_->check_file_read(path); }
  Status check_write(const std::filesystem::path& path) const override { return security_->check_file_write(path); }

 private:
  std::shared_ptr<security::SecurityNamespace> security_;
};

}  // namespace zuvo::tools
