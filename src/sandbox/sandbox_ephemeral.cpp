// The instant-page side of the manager: creating, updating, answering, closing and expiring pages.
#include <algorithm>

#include <fmt/format.h>

#include "base/files.h"
#include "base/ids.h"
#include "base/text.h"
#include "sandbox/preview_access.h"
#include "sandbox/sandbox_manager.h"

namespace zuvo::sandbox {

namespace {

// Page ids begin with it; the port pool also tells the pages' ports from the projects' by it.
constexpr std::string_view kPageIdPrefix = "eph-";
// The placeholder takes the number of ports the pages hold.
constexpr std::string_view kPagePortShareFull =
    "no free port available for ephemeral page: instant pages already hold {} ports, their share of the pool; "
    "close a page first";

std::unexpected<Error> page_not_found(std::string_view id) {
  return failf(Errc::kNotFound, "ephemeral page {} not found", go_quote(id));
}

// Errors are dropped: callers are already failing or closing and have nothing to do about a folder
// that stays. An empty path means that there is no folder.
void remove_page_folder(const std::string& dir) {
  if (dir.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

}  // namespace

void SandboxManager::remove_orphaned_pages() {
  // Pages live only as long as the process that made them: folders found at construction were
  // left by a run that was killed.
  const std::filesystem::path pages = base_dir_ / kEphemeralFolder;
  std::error_code ec;
  // Collected first and removed afterwards, so the folder is not changed while it is being
  // iterated.
  std::vector<std::filesystem::path> orphans;
  for (std::filesystem::directory_iterator it(pages, ec), end; !ec && it != end; it.increment(ec)) {
    // Separate from ec, so an entry whose type cannot be read is passed over without ending the
    // loop. Symbolic links and names without the page prefix are left alone.
    std::error_code kind_ec;
    if (it->path().filename().string().starts_with(kPageIdPrefix) && it->is_directory(kind_ec) && !it->is_symlink(kind_ec))
      orphans.push_back(it->path());
  }
  for (const auto& dir : orphans) remove_page_folder(dir.string());
  if (!orphans.empty())
    log_.info("removed instant pages of an earlier run", {{"count", static_cast<int64_t>(orphans.size())}});
}

// Copies the handler under the lock and calls it after unlocking, so a handler may call back into
// the manager. Callers must not hold mu_, which is taken here.
void SandboxManager::send_page_event(std::string_view event, const EphemeralPage& page) {
  PageEventHandler handler;
  {
    std::shared_lock lock(mu_);
    handler = on_page_event_;
  }
  if (handler) handler(event, page);
}

void SandboxManager::set_page_event_handler(PageEventHandler handler) {
  std::unique_lock lock(mu_);
  on_page_event_ = std::move(handler);
}

// Works in the order folder, file, port, server, record. Each failure undoes the steps before it,
// and the page enters the tables only once its server has started, so a failed creation leaves no
// record behind.
Result<EphemeralPage> SandboxManager::create_ephemeral(std::string_view title, std::string_view body, Duration ttl) {
  const std::string id = short_id(kPageIdPrefix);
  const std::filesystem::path dir = base_dir_ / kEphemeralFolder / id;
  if (Status st = make_dirs(dir, 0750); !st) return wrap("create ephemeral dir", st.error());
  // The same key goes into the page's HTML and to its server; the two must match.
  const std::string key = new_preview_key();
  if (Status st = write_file_atomic(dir / "index.html", build_ephemeral_html(id, title, body, key), 0644); !st) {
    remove_page_folder(dir);
    return wrap("write ephemeral html", st.error());
  }
  // Pages, which may live for a year, hold at most a share of the pool, so projects keep ports.
  const auto [port_min, port_max] = port_pool_.range();
  // Half of the half-open range: [9000, 9100) gives 50. A range of one port would give 0, so the
  // floor of 1 still lets one page open.
  const std::size_t page_share = std::max<std::size_t>(1, static_cast<std::size_t>(port_max - port_min) / 2);
  const std::optional<int64_t> allocated = port_pool_.allocate_within(id, kPageIdPrefix, page_share);
  if (!allocated) {
    remove_page_folder(dir);
    // Only picks the message. The count is read after the refusal and may have changed since, so
    // it does not decide whether a port is given.
    if (const std::size_t held = port_pool_.held_by(kPageIdPrefix); held >= page_share) {
      log_.warn("ephemeral page refused: pages hold their share of the ports", {{"held", held}});
      return failf(Errc::kGeneric, kPagePortShareFull, held);
    }
    return fail("no free port available for ephemeral page");
  }
  const int64_t port = *allocated;
  // The server keeps this function, which captures the manager, so the manager must outlive the
  // server's requests.
  auto on_callback = [this](const std::string& page_id, const CallbackData& data) -> Status {
    auto page = handle_ephemeral_callback(page_id, data);
    if (!page) return fail(page.error());
    return ok();
  };
  auto server = std::make_shared<DevServer>(id, dir, port, on_callback, key, clock_, log_);
  if (Status st = server->start(); !st) {
    port_pool_.release(port);
    remove_page_folder(dir);
    return wrap("start ephemeral server", st.error());
  }

  EphemeralPage page;
  page.id = id;
  page.title = std::string(title);
  page.html_body = std::string(body);
  page.status = EphPageStatus::kActive;
  page.port = port;
  page.url = server->url();
  page.dir = dir.string();
  page.created_at = clock_.now();
  // A zero or negative lifetime means the default one.
  page.ttl = ttl > Duration::zero() ? ttl : Duration(kDefaultPageTtl);
  {
    // Page and server are recorded under one lock, so nobody who holds it sees one without the
    // other.
    std::unique_lock lock(mu_);
    pages_[id] = page;
    servers_[id] = std::move(server);
  }
  log_.info("ephemeral page created", {{"id", id}, {"title", page.title}, {"port", port}, {"ttl", page.ttl}});
  // Sent after the lock is released, because send_page_event takes it again.
  send_page_event(kPageCreated, page);
  return page;
}

Status SandboxManager::update_ephemeral(std::string_view id, std::string_view title, std::string_view body) {
  std::string dir;
  std::string key;
  {
    std::unique_lock lock(mu_);
    auto it = pages_.find(std::string(id));
    if (it == pages_.end()) return page_not_found(id);
    EphemeralPage& page = it->second;
    // Refuses a page that close_ephemeral has already marked, whose folder is about to go or is
    // gone.
    if (page.status != EphPageStatus::kActive) {
      return failf(Errc::kClosed, "ephemeral page {} is {}, cannot update", go_quote(id), to_text(page.status));
    }
    page.title = std::string(title);
    page.html_body = std::string(body);
    // Folder and key are copied out so that the file is written without holding the lock.
    dir = page.dir;
    // The rewritten HTML needs the key the page was created with, and the server is where it is
    // kept.
    if (auto server = servers_.find(page.id); server != servers_.end()) key = server->second->key();
  }
  const std::filesystem::path file = std::filesystem::path(dir) / "index.html";
  if (Status st = write_file_atomic(file, build_ephemeral_html(id, title, body, key), 0644); !st) {
    return wrap("update ephemeral html", st.error());
  }
  log_.info("ephemeral page updated", {{"id", id}, {"title", title}});
  return ok();
}

// Stores the answer of a page and announces it. A later answer replaces an earlier one, and the
// page's status does not matter, so an answer that arrives while the page is closing is still
// accepted.
Result<EphemeralPage> SandboxManager::handle_ephemeral_callback(std::string_view id, const CallbackData& data) {
  EphemeralPage page;
  {
    std::unique_lock lock(mu_);
    auto it = pages_.find(std::string(id));
    if (it == pages_.end()) return page_not_found(id);
    it->second.callback_data = data;
    // Copied under the lock, so the event and the caller get the page as it was with this answer.
    page = it->second;
  }
  log_.info("ephemeral callback received", {{"id", id}, {"data_keys", data.size()}});
  send_page_event(kPageCallback, page);
  return page;
}

// Closes in three phases: claim the page under the lock, shut down and clean up without it, then
// erase the record under it again. Marking the page completed in the first phase makes a second
// caller get not-found, so the shutdown runs once.
Status SandboxManager::close_ephemeral(std::string_view id) {
  const std::string key(id);
  std::shared_ptr<DevServer> server;
  EphemeralPage page;
  {
    std::unique_lock lock(mu_);
    auto it = pages_.find(key);
    // A page in "completed" is being closed by another caller (the tool and the clean-up may meet).
    if (it == pages_.end() || it->second.status == EphPageStatus::kCompleted) return page_not_found(id);
    if (auto s = servers_.find(key); s != servers_.end()) {
      // Moving the server out of the table makes this call responsible for stopping it; requests
      // still running may hold it alive through the shared pointer.
      server = std::move(s->second);
      servers_.erase(s);
    }
    it->second.status = EphPageStatus::kCompleted;
    it->second.port = 0;
    // Taken after the changes, so the closed event shows status completed and port 0.
    page = it->second;
  }
  // The server's own call-back requests may need the lock while it shuts down.
  if (server) (void)server->stop();
  // Released only after the server has stopped, so the pool does not offer the port while this
  // page still listens on it.
  port_pool_.release_by_owner(key);
  remove_page_folder(page.dir);
  log_.info("ephemeral page closed", {{"id", id}, {"title", page.title}});
  send_page_event(kPageClosed, page);
  // Taken only now because the event before it locks mu_ itself. Until the erase, the page is
  // still listed, as completed.
  std::unique_lock lock(mu_);
  pages_.erase(key);
  return ok();
}

std::optional<EphemeralPage> SandboxManager::get_ephemeral(std::string_view id) const {
  std::shared_lock lock(mu_);
  auto it = pages_.find(std::string(id));
  if (it == pages_.end()) return std::nullopt;
  return it->second;
}

// Gives copies, including pages that are just being closed.
std::vector<EphemeralPage> SandboxManager::list_ephemeral() const {
  std::shared_lock lock(mu_);
  std::vector<EphemeralPage> out;
  for (const auto& [id, page] : pages_) out.push_back(page);
  return out;
}

void SandboxManager::start_ephemeral_cleanup(const Context& ctx) {
  // The first clean-up comes one interval after the start, since the loop sleeps before it sweeps.
  tasks_.spawn("ephemeral cleanup", [this, ctx](const Context& group) {
    // Ends with the caller's context or with the manager, whichever comes first.
    Context run = ctx.with_cancel();
    std::stop_callback on_group_end(group.stop_token(), [run] { run.cancel(); });
    while (clock_.sleep_for(run, kPageCleanupInterval)) cleanup_expired_pages();
  });
}

// Expired ids are gathered under a shared lock and closed after it is released, because
// close_ephemeral needs the lock exclusively. A page that someone else closes in between gives
// not-found, which is ignored.
void SandboxManager::cleanup_expired_pages() {
  std::vector<std::string> expired;
  {
    const Time now = clock_.now();
    std::shared_lock lock(mu_);
    for (const auto& [id, page] : pages_) {
      // A page with a lifetime of 10 minutes is kept at exactly 10 minutes and goes at the first
      // sweep after that, so it can outlive its lifetime by about one interval.
      if (page.status == EphPageStatus::kActive && now - page.created_at > page.ttl) expired.push_back(id);
    }
  }
  for (const std::string& id : expired) {
    log_.info("ephemeral page expired, cleaning up", {{"id", id}});
    (void)close_ephemeral(id);
  }
}

// Empty when there are no pages. The count and the list take every recorded page, including one
// still being closed.
std::string SandboxManager::ephemeral_summary() const {
  std::shared_lock lock(mu_);
  if (pages_.empty()) return "";
  std::string out = fmt::format("Active instant pages: {}", pages_.size());
  for (const auto& [id, page] : pages_) {
    out += fmt::format("\n  - {} ({}) on {}", page.title, page.id, page.url);
    if (!page.callback_data.empty()) out += " [has user response]";
  }
  return out;
}

}  // namespace zuvo::sandbox
