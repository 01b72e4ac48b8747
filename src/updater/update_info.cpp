/*
 * Turns the service's JSON into records and back through constexpr field tables, and holds the
 * rules the updater applies to them: how versions are ordered and which addresses may be fetched.
 * One release table serves both reading a check answer and writing a release, so a key changed
 * there changes both directions.
 */
#include "updater/update_info.h"

#include <fmt/format.h>

#include <vector>

#include "base/json_fields.h"
#include "base/text.h"
#include "net/http_client.h"
#include "platform/system_info.h"

namespace zuvo::updater {

namespace {

constexpr JsonField<DeltaPatch> kDeltaFields[] = {
    json_field<&DeltaPatch::from_version>("from_version"),
    json_field<&DeltaPatch::patch_url>("patch_url"),
    json_field<&DeltaPatch::patch_size>("patch_size"),
    json_field<&DeltaPatch::sha256>("sha256"),
};

constexpr JsonField<UpdateInfo> kUpdateInfoFields[] = {
    json_field<&UpdateInfo::has_update>("has_update"),
    json_field<&UpdateInfo::version>("version"),
    json_field<&UpdateInfo::channel>("channel"),
    json_field<&UpdateInfo::platform>("platform"),
    json_field<&UpdateInfo::arch>("arch"),
    json_field<&UpdateInfo::filename>("filename"),
    json_field<&UpdateInfo::filesize>("filesize"),
    json_field<&UpdateInfo::sha256>("sha256"),
    json_field<&UpdateInfo::download_url>("download_url"),
    json_field<&UpdateInfo::release_notes>("release_notes"),
    json_field<&UpdateInfo::published_at>("published_at"),
    json_nested<&UpdateInfo::delta_patch, kDeltaFields>("delta_patch"),
};

struct CheckBody {
  bool success = false;
  bool has_update = false;
  std::optional<UpdateInfo> latest;
};

constexpr JsonField<CheckBody> kCheckFields[] = {
    json_field<&CheckBody::success>("success"),
    json_field<&CheckBody::has_update>("has_update"),
    json_nested<&CheckBody::latest, kUpdateInfoFields>("latest"),
};

// Splits on dots after dropping one leading v: "v1.2" gives "1" and "2", "1..2" keeps its empty
// middle part, and empty text gives one empty part. The views point into the caller's text and
// must not outlive it.
std::vector<std::string_view> version_parts(std::string_view v) {
  if (!v.empty() && (v[0] == 'v' || v[0] == 'V')) v.remove_prefix(1);
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const std::size_t dot = v.find('.', start);
    parts.push_back(v.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

// Empty text is not a number, so an empty version part is compared as text.
bool all_digits(std::string_view s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos; }

}  // namespace

std::string update_info_json(const UpdateInfo& info) { return json_dump(json_object(info, kUpdateInfoFields)); }

Result<CheckResponse> parse_check_response(std::string_view body) {
  auto j = json_parse(body);
  if (!j) return fail(j.error());
  // Valid JSON may also be an array or a bare value, which has no fields to read.
  if (!j->is_object()) return fail("check answer is not a JSON object", Errc::kInvalidArgument);
  CheckBody b;
  if (auto st = read_json_fields(*j, kCheckFields, b, {.mode = JsonRead::kStrict, .where = "check answer"}); !st)
    return fail(st.error());
  return CheckResponse{b.success, b.has_update, std::move(b.latest)};
}

std::string_view platform_word() { return platform::os_name(); }

std::string check_arch_word() {
  const std::string_view arch = platform::arch_name();
  return arch == "amd64" ? std::string("x64") : std::string(arch);
}

std::string default_staged_name(std::string_view version) {
  return fmt::format("zuvolant-{}-{}-{}", version, platform_word(), platform::arch_name());
}

int compare_versions(std::string_view a, std::string_view b) {
  const auto pa = version_parts(a);
  const auto pb = version_parts(b);
  // The first differing part decides. For "0.3.0" against "0.10.0" that is 3 against 10, giving
  // -1; "1.2" against "1.2.0" fills in a "0" and gives 0.
  for (std::size_t i = 0; i < std::max(pa.size(), pb.size()); ++i) {
    const std::string_view x = i < pa.size() ? pa[i] : "0";
    const std::string_view y = i < pb.size() ? pb[i] : "0";
    // Digits are never converted to an integer, so a very long part cannot overflow. "007" strips
    // to "7", while "0" and "000" both strip to empty text and count as equal.
    if (all_digits(x) && all_digits(y)) {
      // Leading zeros aside, the longer number is the larger.
      const std::string_view tx = x.substr(std::min(x.find_first_not_of('0'), x.size()));
      const std::string_view ty = y.substr(std::min(y.find_first_not_of('0'), y.size()));
      if (tx.size() != ty.size()) return tx.size() < ty.size() ? -1 : 1;
      if (int c = tx.compare(ty); c != 0) return c < 0 ? -1 : 1;
    } else if (int c = x.compare(y); c != 0) {
      // One non-digit in either part makes the pair compare as text: "beta" against "rc" gives -1.
      return c < 0 ? -1 : 1;
    }
  }
  return 0;
}

Status check_fetch_url(std::string_view url) {
  const std::string host = net::url_host(url);
  const std::string lower = to_lower(url.substr(0, 8));
  if (lower.starts_with("https://") && !host.empty()) return ok();
  // The host must equal one of these in full, so "localhost.example" over http is refused.
  const bool loopback = host == "127.0.0.1" || host == "localhost" || host == "::1";
  if (lower.starts_with("http://") && loopback) return ok();
  return failf(Errc::kInvalidArgument, "only https addresses are fetched: {}", net::redact_url(url));
}

}  // namespace zuvo::updater
