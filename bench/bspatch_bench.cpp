// Applying a BSDIFF40 patch to a 20 MB executable: our applier against Debian's bspatch program on
// the same files in the same run (the program's time includes its start and file writes; ours
// reads and writes the files too, so the two do the same work).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>

#include <fmt/format.h>

#include "base/context.h"
#include "base/files.h"
#include "platform/process.h"
#include "updater/bspatch.h"

namespace {

namespace fs = std::filesystem;

// A 20 MB "old build" and a "new build" with scattered edits, and the patch between them.
struct PatchFiles {
  fs::path folder = fs::temp_directory_path() / fmt::format("zuvo-bspatch-bench-{}", ::getpid());
  fs::path old_file = folder / "old.bin";
  fs::path new_file = folder / "new.bin";
  fs::path patch_file = folder / "bin.patch";
  fs::path out_file = folder / "out.bin";

  PatchFiles() {
    fs::create_directories(folder);
    std::string old_data;
    old_data.reserve(20u << 20);
    for (std::size_t i = 0; old_data.size() < (20u << 20); ++i)
      old_data += fmt::format("fn_{:08x}: mov {}, {}; call {:x}\n", i, i % 17, (i * 7) % 31, i * 2654435761u);
    old_data.resize(20u << 20);
    std::string new_data = old_data;
    for (std::size_t i = 1000; i < new_data.size(); i += 4099) new_data[i] = static_cast<char>(new_data[i] ^ 0x21);
    new_data.insert(new_data.size() / 2, std::string(50000, 'n'));
    (void)zuvo::write_file(old_file, old_data);
    (void)zuvo::write_file(new_file, new_data);
    auto r = zuvo::platform::run(zuvo::Context::background(),
                                 {"bsdiff", old_file.string(), new_file.string(), patch_file.string()});
    if (!r || !r->success()) std::fprintf(stderr, "bsdiff failed: install Debian's bsdiff\n");
  }
  ~PatchFiles() {
    std::error_code ec;
    fs::remove_all(folder, ec);
  }
};

PatchFiles& files() {
  static PatchFiles f;
  return f;
}

void BM_OurApplier(benchmark::State& state) {
  auto& f = files();
  for (auto _ : state) {
    auto old_data = zuvo::read_file(f.old_file);
    auto patch = zuvo::read_file(f.patch_file);
    auto out = zuvo::updater::apply_bspatch(zuvo::Context::background(), *old_data, *patch);
    if (!out) state.SkipWithError(out.error().text().c_str());
    (void)zuvo::write_file(f.out_file, *out);
  }
}
BENCHMARK(BM_OurApplier)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DebianBspatch(benchmark::State& state) {
  auto& f = files();
  for (auto _ : state) {
    auto r = zuvo::platform::run(zuvo::Context::background(),
                                 {"bspatch", f.old_file.string(), f.out_file.string(), f.patch_file.string()});
    if (!r || !r->success()) state.SkipWithError("bspatch failed");
  }
}
BENCHMARK(BM_DebianBspatch)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
