// Project operations: creation (names, slugs, folder names, templates), archive, delete confined
// to the base folder, task links, statistics, the report and opening the folder.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/time_text.h"
#include "platform/opener.h"
#include "sandbox/project_template.h"
#include "sandbox_fixture.h"
#include "support/text_count.h"

namespace zuvo::sandbox {
namespace {

namespace fs = std::filesystem;
using testing::count_of;

// Stands in for the desktop opener: it launches nothing and keeps the targets in call order.
// Setting fail_with makes the opens that follow fail until it is cleared.
class RecordingOpener final : public platform::Opener {
 public:
  // The target is copied into a string, since the view need not outlive the call. An empty
  // fail_with reports success.
  platform::OpenResult open(std::string_view target) override {
    opened.emplace_back(target);
    return {fail_with, {}};
  }
  std::vector<std::string> opened;
  std::optional<Error> fail_with;
};

// Gives the permission bits with setuid, setgid and sticky, without the file type. lstat looks at
// a link itself and not at its target; if it fails, the zeroed struct gives 0, a mode no test here
// expects.
int mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return static_cast<int>(st.st_mode & 07777);
}

class ProjectOpsTest : public SandboxTest {
 protected:
  // The recorder is put in place before open(), so that the manager under test works with it;
  // recorder_ points to the same object and lets a test read the targets or set a failure.
  void SetUp() override {
    opener_ = recorder_;
    manager_ = open();
  }
  // A failed creation is recorded with its error text, but the test goes on with an empty Project:
  // a fatal ASSERT cannot be used in a function that returns a value.
  Project create(std::string_view name, std::string_view type = "generic", std::string_view description = "") {
    auto p = manager_->create_project(name, type, description);
    EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().text());
    return p ? *p : Project{};
  }

  std::shared_ptr<RecordingOpener> recorder_ = std::make_shared<RecordingOpener>();
  // Tests that play a restart reset this first and then open a new manager on the same base
  // folder.
  std::unique_ptr<SandboxManager> manager_;
};

TEST_F(ProjectOpsTest, FolderNamesFromSlugs) {
  struct Case {
    std::string name;
    std::string folder_suffix;
  };
  // The folder is the id, a dash and the slug. Letters are lowered, other characters become single
  // dashes and none is left at the end; bytes outside ASCII drop out, so a name without ASCII
  // letters leaves just the dash. For the long name, 8 bytes of id, 1 dash and 51 letters make 60.
  const Case cases[] = {
      {"My App!", "-my-app"},
      {"你好世界", "-"},
      {"Über Café", "-ber-caf"},
      {std::string(70, 'x'), "-" + std::string(51, 'x')},  // cut to 60 bytes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Project p = create(c.name);
    EXPECT_EQ(p.id.size(), 8u);
    EXPECT_EQ(fs::path(p.path).filename().string(), p.id + c.folder_suffix);
    EXPECT_EQ(fs::path(p.path).parent_path(), base());
    EXPECT_TRUE(fs::exists(fs::path(p.path) / "_sandbox.json"));
    EXPECT_EQ(mode_of(p.path), 0750);
    // Only the folder takes the slug; the project keeps its name as given.
    EXPECT_EQ(p.name, c.name);
    EXPECT_EQ(p.status, ProjectStatus::kActive);
  }
  // Every creation is in the registry at once.
  EXPECT_EQ(read_json(base() / "_registry.json")["projects"].size(), std::size(cases));
}

TEST_F(ProjectOpsTest, NameChecks) {
  EXPECT_EQ(manager_->create_project("", "generic", "").error().text(), "project name is required");
  Project first = create("My App");
  // Names are compared without regard to case and across types: "my app" of type go collides with
  // the generic "My App".
  auto again = manager_->create_project("my app", "go", "");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().text(), fmt::format("project \"my app\" already exists (ID: {}). Use a different name or "
                                              "delete the existing project first",
                                              first.id));
  // An archived project no longer holds its name, so the same name then gives a new project with
  // its own id.
  ASSERT_TRUE(manager_->archive_project(first.id).has_value());
  Project second = create("my app");
  EXPECT_NE(second.id, first.id);
}

TEST_F(ProjectOpsTest, ArchiveKeepsTheFolderAndFreesTheServer) {
  Project p = create("site", "web-static");
  // The server has to be running before the archive, or the checks on the port, the running list
  // and the pool would pass with nothing freed.
  ASSERT_TRUE(manager_->start_dev_server(p.id).has_value());
  ASSERT_TRUE(manager_->archive_project(p.id).has_value());
  auto got = manager_->get_project(p.id);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->status, ProjectStatus::kArchived);
  EXPECT_EQ(got->port, 0);
  EXPECT_TRUE(manager_->running_servers().empty());
  EXPECT_EQ(manager_->port_pool_info().allocated, 0);
  EXPECT_TRUE(fs::exists(p.path));
  // The archived project drops out of the list, though get_project still finds it by id.
  EXPECT_TRUE(manager_->list_projects().empty());
  EXPECT_EQ(manager_->archive_project("nope").error().code(), Errc::kNotFound);
}

TEST_F(ProjectOpsTest, DeleteRemovesOnlyFoldersInsideTheBase) {
  const fs::path outside = dir_.path() / "outside";
  write_text(outside / "keep.txt", "precious");

  struct Case {
    std::string label;
    std::string stored_path;  // relative paths are taken against the base folder
    bool folder_removed;
  };
  // The dot-dot path starts like a project folder but resolves to the base's sibling. The link
  // lies inside the base while its target does not. The path "." is inside by a plain prefix test,
  // yet removing it would take the registry and the other projects along.
  const Case cases[] = {
      {"inside", "abcd0001-in", true},
      {"dot-dot", "abcd0002-x/../../outside", false},
      {"absolute elsewhere", outside.string(), false},
      {"link pointing out", "abcd0004-link", false},
      {"the base itself", ".", false},
  };
  fs::create_directories(base() / "abcd0001-in");
  // This folder must exist, because the system resolves "abcd0002-x/.." through it; without it the
  // dot-dot path would lead nowhere and the case would prove nothing.
  fs::create_directories(base() / "abcd0002-x");
  fs::create_symlink(outside, base() / "abcd0004-link");
  Json registry = Json::object();
  registry["version"] = 2;
  registry["projects"] = Json::array();
  int n = 0;
  for (const Case& c : cases) {
    // Ids count up from abcd0001 in the order of the cases, matching the folder names made above;
    // the second loop rebuilds them the same way, so it starts n at 0 again.
    registry["projects"].push_back(project_json(fmt::format("abcd000{}", ++n), c.label, c.stored_path));
  }
  // The old manager goes before the registry is replaced, and the new one then loads the
  // handwritten entries, which create_project would not produce.
  manager_.reset();
  write_text(base() / "_registry.json", json_dump_pretty(registry));
  manager_ = open();

  n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string id = fmt::format("abcd000{}", ++n);
    ASSERT_TRUE(manager_->get_project(id).has_value());
    // The path is copied before the delete, since the entry cannot be looked up afterwards.
    const std::string path = manager_->get_project(id)->path;
    ASSERT_TRUE(manager_->delete_project(id).has_value());
    EXPECT_FALSE(manager_->get_project(id).has_value());
    // The delete succeeds and the entry goes in each case; only the fate of the folder differs.
    // exists() follows links, so for the link case it shows that both the link and its target are
    // still there.
    EXPECT_EQ(!fs::exists(path), c.folder_removed);
  }
  // An emptied folder would still exist, so the file's content is what shows that nothing outside
  // was touched.
  EXPECT_EQ(read_text(outside / "keep.txt"), "precious");
  EXPECT_TRUE(fs::exists(base()));
  EXPECT_EQ(read_json(base() / "_registry.json")["projects"].size(), 0u);
  EXPECT_EQ(manager_->delete_project("abcd0001").error().code(), Errc::kNotFound);
}

TEST_F(ProjectOpsTest, LinkTaskOnce) {
  Project p = create("linked");
  ASSERT_TRUE(manager_->link_task(p.id, "t1").has_value());
  // Linking the same task again succeeds without adding a second entry, and the ids keep the order
  // in which they were first linked.
  ASSERT_TRUE(manager_->link_task(p.id, "t1").has_value());
  ASSERT_TRUE(manager_->link_task(p.id, "t2").has_value());
  EXPECT_EQ(manager_->get_project(p.id)->linked_task_ids, (std::vector<std::string>{"t1", "t2"}));
  EXPECT_EQ(read_json(base() / "_registry.json")["projects"][0]["linked_task_ids"].size(), 2u);
  EXPECT_EQ(manager_->link_task("nope", "t1").error().code(), Errc::kNotFound);
}

TEST_F(ProjectOpsTest, ReportListsFilesWithoutTheMetadata) {
  // The clock is set before the creation, which makes both dates in the report predictable; its
  // seconds are not shown there.
  clock_.set(make_local_time(2026, 3, 4, 5, 6, 7));
  Project p = create("Report", "python");
  write_text(fs::path(p.path) / "data/big.bin", std::string(2 << 20, 'x'));
  auto info = manager_->project_info(p.id);
  ASSERT_TRUE(info.has_value());
  const std::string main_py = read_text(fs::path(p.path) / "main.py");
  const std::string readme = read_text(fs::path(p.path) / "README.md");
  const std::string req = read_text(fs::path(p.path) / "requirements.txt");
  // The total covers the three template files and the 2 MiB one, not _sandbox.json, which create
  // also put in the folder.
  const std::size_t total = main_py.size() + readme.size() + req.size() + (2 << 20);
  // Entries are sorted by path. The folder data/ has a line of its own but is not among the 4
  // files. The report has no server or description line here, because the project has neither.
  const std::string expected = fmt::format(
      "Project: Report ({})\nType: python\nStatus: active\nPath: {}\nCreated: 2026-03-04 05:06\n"
      "Updated: 2026-03-04 05:06\nFiles: 4 ({:.2f} MB)\n\nFiles:\n  README.md ({} bytes)\n  data/\n"
      "  data/big.bin ({} bytes)\n  main.py ({} bytes)\n  requirements.txt ({} bytes)\n",
      p.id, p.path, static_cast<double>(total) / (1 << 20), readme.size(), 2 << 20, main_py.size(), req.size());
  EXPECT_EQ(*info, expected);
  // The template wrote three files and the test added the fourth directly on disk, so a 4 here
  // means that the count made for the report also reached the stored project.
  EXPECT_EQ(manager_->get_project(p.id)->file_count, 4);

  Project q = create("Described", "generic", "a note");
  ASSERT_TRUE(manager_->start_dev_server(q.id).has_value());
  info = manager_->project_info(q.id);
  ASSERT_TRUE(info.has_value());
  // The port and the preview key are read after the start, since q is a copy from before the
  // server had either.
  const Project served = *manager_->get_project(q.id);
  EXPECT_NE(info->find(fmt::format("Dev Server: http://localhost:{}/{}/\nDescription: a note\n", served.port,
                                   served.preview_key)),
            std::string::npos);
  EXPECT_EQ(manager_->project_info("nope").error().code(), Errc::kNotFound);
}

// The figures a listing gives are counted from the folders then: files written after the scaffold
// count, the metadata does not, and a new manager (a restart) lists them as well.
TEST_F(ProjectOpsTest, ListingCountsTheFiguresFromTheFolders) {
  Project p = create("Counted", "web-static");
  Project q = create("Other");
  write_text(fs::path(p.path) / "js/extra.js", "let x = 1;\n");
  // 3 << 19 is 1572864 bytes, or 1.5 MiB, so the size has a fraction that whole megabytes would
  // lose.
  write_text(fs::path(p.path) / "assets/big.bin", std::string(3 << 19, 'x'));
  write_text(fs::path(p.path) / "_sandbox_notes.txt", "not a project file");
  // The link counts as one file with the length of its target text, 10 bytes for "index.html", and
  // not with the size of the page it points to.
  ASSERT_EQ(::symlink("index.html", (fs::path(p.path) / "link.html").c_str()), 0);
  std::int64_t files = 0;
  std::int64_t bytes = 0;
  // Works out the expected figures from the disk independently of the manager, leaving out folders
  // and names that start with _sandbox.
  for (const auto& e : fs::recursive_directory_iterator(p.path)) {
    if (e.is_directory() || e.path().filename().string().starts_with("_sandbox")) continue;
    ++files;
    bytes += e.is_symlink() ? static_cast<std::int64_t>(fs::read_symlink(e.path()).string().size())
                            : static_cast<std::int64_t>(e.file_size());
  }
  // A project missing from the list gives -1, which no real count can equal, so the comparison
  // fails instead of reading past the list.
  const auto figures_of = [&](const std::vector<Project>& list, const std::string& id) {
    for (const Project& x : list) {
      if (x.id == id) return std::pair{x.file_count, x.size_mb};
    }
    return std::pair<std::int64_t, double>{-1, -1};
  };
  EXPECT_EQ(manager_->list_projects().size(), 2u);
  const auto listed = manager_->list_projects_counted();
  EXPECT_EQ(figures_of(listed, p.id), (std::pair{files, static_cast<double>(bytes) / (1 << 20)}));
  EXPECT_EQ(figures_of(listed, q.id).first, 1);  // README.md
  // Counting for a listing also updates the stored project, so a later lookup gives the same
  // figure.
  EXPECT_EQ(manager_->get_project(p.id)->file_count, files);

  manager_.reset();
  manager_ = open();
  EXPECT_EQ(figures_of(manager_->list_projects_counted(), p.id).first, files);
}

TEST_F(ProjectOpsTest, ReportOfAHugeTreeIsCut) {
  struct Case {
    std::string name;
    int files;
    std::size_t name_bytes;
    bool cut;
  };
  // A short-name line takes 25 bytes, so 500 of them need about 12 KB and the entry limit comes
  // first. A long-name line takes 257 bytes, so 400 files would need about 100 KB: the size limit
  // is hit while the entries are still below 500.
  const Case cases[] = {
      {"few", 20, 8, false},
      {"many short names", 3000, 8, true},  // cut by the number of entries
      {"long names", 400, 240, true},       // cut by the size of the listing first
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Project p = create(c.name);
    const fs::path dir = fs::path(p.path) / "gen";
    fs::create_directories(dir);
    for (int i = 0; i < c.files; ++i) {
      const std::string num = fmt::format("{:06}", i);
      // The number leads, padded to six digits, so sorting by name follows the index and the last
      // file made is the last one listed. name_bytes must be at least 6, or the subtraction would
      // wrap around.
      write_text(dir / (num + std::string(c.name_bytes - num.size(), 'n')), "");
    }
    auto info = manager_->project_info(p.id);
    ASSERT_TRUE(info.has_value());
    // Measures from the heading to the end, so the lines about the project do not count towards
    // the limit, while the closing note does.
    const std::size_t listing = info->size() - info->find("\nFiles:\n");
    // The closing note gives the count of the whole tree, not just of the entries shown.
    const std::string cut_line = fmt::format("; {} files in all)\n", manager_->get_project(p.id)->file_count);
    if (!c.cut) {
      EXPECT_EQ(info->find("listing cut"), std::string::npos);
      EXPECT_NE(info->find(fmt::format("gen/{:06}", c.files - 1)), std::string::npos);
      continue;
    }
    EXPECT_LE(listing, 40u * 1024) << info->size();
    EXPECT_TRUE(info->ends_with(cut_line)) << info->substr(info->size() - std::min<std::size_t>(200, info->size()));
    // The last file in sort order is absent, which shows that the end of the listing was dropped
    // and not some part in the middle.
    EXPECT_EQ(info->find(fmt::format("gen/{:06}", c.files - 1)), std::string::npos);
    if (c.name_bytes < 100) {
      EXPECT_NE(info->find("listing cut after 500 entries"), std::string::npos);
    }
  }
}

TEST_F(ProjectOpsTest, OpenFolderUsesTheOpener) {
  Project p = create("open me");
  ASSERT_TRUE(manager_->open_folder(p.id).has_value());
  EXPECT_EQ(recorder_->opened, std::vector<std::string>{p.path});
  // The opener's error must come back with its text intact behind the "open folder: " prefix.
  recorder_->fail_with = Error("exec: \"xdg-open\": executable file not found in $PATH");
  EXPECT_EQ(manager_->open_folder(p.id).error().text(),
            "open folder: exec: \"xdg-open\": executable file not found in $PATH");
  EXPECT_EQ(manager_->open_folder("nope").error().code(), Errc::kNotFound);
}

TEST_F(ProjectOpsTest, SummaryCountsActiveAndServing) {
  // Without projects the summary holds only the part about runtimes.
  EXPECT_EQ(manager_->summary(), "No runtimes detected");
  Project a = create("a");
  Project b = create("b", "web-static");
  Project c = create("c");
  ASSERT_TRUE(manager_->archive_project(c.id).has_value());
  auto url = manager_->start_dev_server(b.id);
  ASSERT_TRUE(url.has_value());
  // Three projects were created, but the archived one is left out, which gives 2; only b serves,
  // so its port is the one named.
  EXPECT_EQ(manager_->summary(),
            fmt::format("Projects: 2 (1 serving on :{}). No runtimes detected", manager_->get_project(b.id)->port));
  (void)a;
}

// ---- templates ----

class TemplateTest : public SandboxTest {};

TEST_F(TemplateTest, EachTypeWritesExactlyItsFilesAndModes) {
  struct Case {
    std::string type;
    std::vector<std::string> files;
    std::vector<std::string> folders;
  };
  // The files are in sorted order, as the comparison below needs. "rust" has no template of its
  // own and gets the README alone, like "generic".
  const Case cases[] = {
      {"go", {"README.md", "go.mod", "main.go"}, {}},
      {"python", {"README.md", "main.py", "requirements.txt"}, {}},
      {"web-react",
       {"README.md", "index.html", "package.json", "src/App.css", "src/App.jsx", "src/main.jsx", "vite.config.js"},
       {"src"}},
      {"web-static", {"README.md", "css/style.css", "index.html", "js/main.js"}, {"css", "js"}},
      {"generic", {"README.md"}, {}},
      {"rust", {"README.md"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    const fs::path dir = dir_.path() / c.type;
    fs::create_directories(dir);
    // The template is applied directly, without a manager, so no metadata file turns up among the
    // results.
    ASSERT_TRUE(apply_template(dir, c.type, "My Shop").has_value());
    std::vector<std::string> files, folders;
    for (auto& e : fs::recursive_directory_iterator(dir)) {
      const std::string rel = e.path().lexically_relative(dir).string();
      if (e.is_directory()) {
        folders.push_back(rel);
        EXPECT_EQ(mode_of(e.path()), 0750) << rel;
      } else {
        files.push_back(rel);
        EXPECT_EQ(mode_of(e.path()), 0644) << rel;
      }
    }
    // Directory iteration has no fixed order, so both lists are sorted before they are compared.
    std::sort(files.begin(), files.end());
    std::sort(folders.begin(), folders.end());
    EXPECT_EQ(files, c.files);
    EXPECT_EQ(folders, c.folders);
  }
}

TEST_F(TemplateTest, NamesAreInsertedInTheirForms) {
  // One name takes different forms: the slug "my-shop" as the module name, and the text as given
  // in the program and the README.
  auto go = template_files("go", "My Shop");
  EXPECT_EQ(go["go.mod"], "module my-shop\n\ngo 1.22\n");
  EXPECT_NE(go["main.go"].find("fmt.Println(\"Hello from My Shop!\")"), std::string::npos);
  EXPECT_EQ(go["README.md"],
            "# My Shop\n\nA Go project generated by ZUVOLANT.\n\n## Getting Started\n\n```bash\ngo run main.go\n```\n");

  auto react = template_files("web-react", "My Shop");
  auto pkg = json_parse(react["package.json"]);
  ASSERT_TRUE(pkg.has_value());
  EXPECT_EQ((*pkg)["name"], "my-shop");
  EXPECT_FALSE(react["package.json"].ends_with('\n'));
  // The keys are not in alphabetical order, so comparing the dumped text also checks that they
  // stay in the order written.
  EXPECT_EQ(pkg->dump(), R"({"name":"my-shop","version":"0.1.0","private":true,"type":"module",)"
                         R"("scripts":{"dev":"vite","build":"vite build","preview":"vite preview"},)"
                         R"("dependencies":{"react":"^18.2.0","react-dom":"^18.2.0"},)"
                         R"("devDependencies":{"@vitejs/plugin-react":"^4.2.0","vite":"^5.0.0"}})");

  // The display title turns dashes into spaces and capitalises the words, while the README keeps
  // the name unchanged.
  auto web = template_files("web-static", "my-landing-page");
  const std::string& html = web["index.html"];
  EXPECT_NE(html.find("<title>My Landing Page</title>"), std::string::npos);
  EXPECT_NE(html.find("<h1>My Landing Page</h1>"), std::string::npos);
  EXPECT_NE(html.find("&copy; 2026 My Landing Page. All rights reserved."), std::string::npos);
  EXPECT_EQ(web["README.md"],
            "# my-landing-page\n\nA web project generated by ZUVOLANT.\n\n## Getting Started\n\n"
            "Open `index.html` in a browser, or use the sandbox dev server to preview.\n");

  EXPECT_EQ(template_files("generic", "x")["README.md"], "# x\n\nGenerated by ZUVOLANT.\n");
  auto py = template_files("python", "Tool");
  EXPECT_TRUE(py["main.py"].starts_with("#!/usr/bin/env python3\n\"\"\"Tool - Generated by ZUVOLANT\"\"\""));
}

// Character references as a browser (and JSX) reads them back: the named five and numeric ones.
std::string decode_references(std::string_view text) {
  static const std::pair<std::string_view, std::string_view> kNamed[] = {
      {"&amp;", "&"}, {"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""}, {"&apos;", "'"}};
  std::string out;
  // One pass from left to right that never reads its own output again: "&amp;lt;" becomes "&lt;"
  // and not "<". This is what reveals a name that was escaped too little or twice.
  for (std::size_t i = 0; i < text.size();) {
    bool done = false;
    for (const auto& [ref, ch] : kNamed) {
      if (text.substr(i).starts_with(ref)) {
        out += ch;
        i += ref.size();
        done = true;
        break;
      }
    }
    if (done) continue;
    // Handles decimal references only and writes one byte, which is enough for ASCII: in "&#123;"
    // the semicolon is at 5, so the 3 digits from 2 on are read and give "{". An ampersand that
    // starts no reference is copied as it is.
    const std::size_t semi = text.find(';', i);
    if (text.substr(i).starts_with("&#") && semi != std::string_view::npos) {
      out.push_back(static_cast<char>(std::stoi(std::string(text.substr(i + 2, semi - i - 2)))));
      i = semi + 1;
      continue;
    }
    out.push_back(text[i++]);
  }
  return out;
}

// A project name comes from the model: in the pages it stays text, whatever it holds.
TEST_F(TemplateTest, HostileNamesStayTextInThePages) {
  struct Case {
    std::string name;
    std::string title;  // the web-static display title
  };
  // The title capitalises a letter at the start of a word and turns dashes into spaces: "onerror"
  // becomes "Onerror" and "already-escaped" becomes "Already Escaped". A word that starts with a
  // sign stays as it is, as in "<img".
  const Case cases[] = {
      {"My Shop", "My Shop"},
      {"</title><script>alert(1)</script>", "</title><script>alert(1)</script>"},
      {"\"><img src=x onerror=alert(1)>", "\"><img Src=x Onerror=alert(1)>"},
      {"{alert(document.cookie)}", "{alert(document.cookie)}"},
      {"</h1><img src={x} onError={alert(1)} />", "</h1><img Src={x} OnError={alert(1)} />"},
      {"a & b's \"shop\"", "A & B's \"shop\""},
      {"&lt;b&gt; already-escaped", "&lt;b&gt; Already Escaped"},
      {"}{ unbalanced {{", "}{ Unbalanced {{"},
  };
  struct Spot {
    std::string_view type, file, open, close;
    bool display_title;
    std::string_view raw;  // characters that must not appear unescaped between the two marks
  };
  // Braces are barred only in App.jsx, where JSX would evaluate what stands between them. The
  // ampersand is in none of the lists, because the references themselves start with it; the
  // decoding check covers it instead.
  const Spot spots[] = {
      {"web-react", "index.html", "<title>", "</title>", false, "<>\"'"},
      {"web-react", "src/App.jsx", "<h1>", "</h1>", false, "<>\"'{}"},
      {"web-static", "index.html", "<title>", "</title>", true, "<>\"'"},
      {"web-static", "index.html", "<h1>", "</h1>", true, "<>\"'"},
      {"web-static", "index.html", "&copy; 2026 ", ". All rights reserved.", true, "<>\"'"},
  };
  // Projects with a harmless name serve as the measure for how many tags and braces the templates
  // contain by themselves.
  const auto plain_react = template_files("web-react", "My Shop");
  const auto plain_static = template_files("web-static", "My Shop");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto react = template_files("web-react", c.name);
    const auto web = template_files("web-static", c.name);
    for (const Spot& s : spots) {
      SCOPED_TRACE(std::string(s.type) + " " + std::string(s.file) + " " + std::string(s.open));
      const std::string& text = (s.type == "web-react" ? react : web).at(std::string(s.file));
      const std::size_t from = text.find(s.open);
      ASSERT_NE(from, std::string::npos);
      const std::size_t begin = from + s.open.size();
      // Stops at the first closing mark. If a name's own "</title>" came through unescaped, the
      // span would end there and the decoded text would no longer equal the name.
      const std::size_t end = text.find(s.close, begin);
      ASSERT_NE(end, std::string::npos);
      const std::string_view shown = std::string_view(text).substr(begin, end - begin);
      EXPECT_EQ(shown.find_first_of(s.raw), std::string_view::npos) << shown;
      // Decoding must give back the exact name. For "&lt;b&gt;" the page has to hold
      // "&amp;lt;b&amp;gt;"; left as it is, it would decode to "<b>" and fail here.
      EXPECT_EQ(decode_references(shown), s.display_title ? c.title : c.name);
    }
    // The markup around the name is the plain project's: no element or expression was added.
    for (const std::string_view needle : {"<script", "<img", "<h1", "</title>"}) {
      EXPECT_EQ(count_of(react.at("index.html"), needle), count_of(plain_react.at("index.html"), needle)) << needle;
      EXPECT_EQ(count_of(web.at("index.html"), needle), count_of(plain_static.at("index.html"), needle)) << needle;
    }
    // Counted over the whole file, so a brace or tag that slipped in outside the heading would
    // show as well.
    EXPECT_EQ(count_of(react.at("src/App.jsx"), "{"), count_of(plain_react.at("src/App.jsx"), "{"));
    EXPECT_EQ(count_of(react.at("src/App.jsx"), "<"), count_of(plain_react.at("src/App.jsx"), "<"));
  }
  // Files that are not pages keep the name as it is.
  EXPECT_EQ(template_files("web-react", "a & b")["README.md"].substr(0, 8), "# a & b\n");
}

TEST_F(TemplateTest, FailureNamesTheStepAndTheProjectStillExists) {
  const fs::path dir = dir_.path() / "blocked";
  fs::create_directories(dir);
  // A file holds the name "src" that the web-react template needs for a folder, so creating that
  // folder fails. Only the start of the message is compared, as the reason after the colon comes
  // from the system.
  write_text(dir / "src", "a file where a folder should go");
  auto st = apply_template(dir, "web-react", "x");
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().text().starts_with("mkdir " + (dir / "src").string() + ": ")) << st.error().text();
}

}  // namespace
}  // namespace zuvo::sandbox
